// Keeps every test process from exiting while one of its threads is still starting (gtest's watcher threads, made as a test begins): Wine kills such a process with SIGSEGV.
#include <cstdlib>

#include "platpc/ntThreadStart.h"

namespace {

const int startGuardRegistered = std::atexit(awaitStartingThreads);

}  // namespace
