// The wait at exit for threads still starting.
#pragma once

// Returns once no other thread of this process is still starting (at most some seconds later):
// under Wine a process that ends while a thread is in its first moments dies of SIGSEGV.
void awaitStartingThreads();
