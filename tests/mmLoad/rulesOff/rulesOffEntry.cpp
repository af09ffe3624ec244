// A console engine for the load-check tests that passes over the rules of one registry class slot,
// named by QRN_LOAD_RULE_OFF, so a test can show the fault those rules prevent.
#include <cstdlib>

#include "mman/mmLoadCheck.h"
#include "platpc/ntMain.h"

// Keeps wildcards in the words as typed, as the product's console entry does.
int _dowildcard = 0;

// Turns the named slot's rules off, then starts the engine as a console run.
int main(int argc, char** argv, char** envp)
{
    const char* slot = getenv("QRN_LOAD_RULE_OFF");
    if (slot != nullptr) loadCheckSkippedSlot = atoi(slot);
    return engineMainConsole(argc, argv, envp);
}
