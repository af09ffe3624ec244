// The Windows program's entry: splits the command line and starts the engine.
#include "platpc/ntMain.h"

namespace {
char* commandWords[maxCommandWords];
}

// Keeps the instance handle, splits the command line (exit code 2 when it has too many
// words) and answers what the start-up answers.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    instanceHandle = instance;
    int count = splitCommandLine(commandWords);
    if (count < 0) return splitFailedExitCode;
    return engineMain(count, commandWords);
}
