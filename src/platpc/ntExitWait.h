// The one time budget that every wait on the engine's exit path draws from.
#pragma once

#include <cstdint>

// The longest time all the waits on the exit path take together, in ms of clock time.
constexpr uint32_t exitWaitBudgetMs = 5000;

// Starts the budget; once started it keeps its first start.
void startExitBudget();
// Starts the budget as if it had started that many ms ago (0: now), even when one runs.
void startExitBudgetAgo(uint32_t ms);
// True once the budget has started (the exit path is under way).
bool exitBudgetRunning();
// Forgets a started budget, for a process that goes on after its waits (tests).
void clearExitBudget();
// The ms left of a wait that began at tick began (GetTickCount) and may last bound ms, never more
// than what is left of the exit budget once that has started.
uint32_t exitWaitLeft(uint32_t began, uint32_t bound);
