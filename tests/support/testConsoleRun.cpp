// Makes every test process a console run, so that reports print instead of waiting in a box.
#include "platpc/ntMain.h"

namespace {

// Marks the run as a console run before any test starts.
int markConsoleRun()
{
    consoleRun = 1;
    return 1;
}

const int consoleRunMarked = markConsoleRun();

}  // namespace
