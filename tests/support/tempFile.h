// Test support: temporary files of the test process's own.
#pragma once
#include <cstdio>

// A new empty file for reading and writing, deleted when closed; nullptr when it cannot be made.
// Used in place of the C library's tmpfile, which under Wine fails now and then while other
// processes make temporary files at the same time.
FILE* testTempFile();
