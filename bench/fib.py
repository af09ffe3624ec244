"""Recursive Fibonacci."""
import sys


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


sys.exit(fib(38) % 256)
