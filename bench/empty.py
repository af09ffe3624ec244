"""Start-up and shut-down of a program that does nothing."""
