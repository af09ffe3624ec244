// The console build's entry: the C runtime's words go straight to the engine's start-up.
#include "platpc/ntMain.h"

// Keeps wildcards in the words as typed: the engine's words are never globbed.
int _dowildcard = 0;

// Starts the engine as a console run.
int main(int argc, char** argv, char** envp)
{
    return engineMainConsole(argc, argv, envp);
}

// The console entry under a second name, for hosts that start the engine by it.
extern "C" int engineConsoleMain(int argc, char** argv, char** envp)
{
    return engineMainConsole(argc, argv, envp);
}
