// Test support: with QRN_CAPTURE_DIR set, every program a test runs is recorded there (command, full status, output).
#pragma once
#include <windows.h>

#include <string>

#include "support/runEngine.h"

// Runs commandLine as runProcess does, without the record (runEngine.cpp's; runProcess wraps it).
bool runProcessUncaptured(const std::string& commandLine, DWORD* exitCode, std::string* output,
                          const RunOptions& options);
