// The Windows program's entry: splits the command line and starts the engine.
#include "platpc/ntMain.h"

namespace {
char* commandWords[maxCommandWords];
}

// Keeps the instance, splits the command line (2 past 64 words) and starts the engine.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    instanceHandle = instance;
    int count = splitCommandLine(commandWords);
    if (count < 0) return splitFailedExitCode;
    return engineMain(count, commandWords);
}

// The entry under a second name, for hosts that start the engine by it.
extern "C" int WINAPI engineWinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show)
{
    return WinMain(instance, previous, commandLine, show);
}
