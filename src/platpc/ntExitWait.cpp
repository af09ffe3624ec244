// The one time budget that every wait on the engine's exit path draws from.
#include "platpc/ntExitWait.h"

#include <windows.h>

#include <atomic>

static std::atomic<bool> budgetStarted{false};
static std::atomic<uint32_t> budgetStartTick{0};

// The first start counts: the waits of vmExit and of exitEngine after it share it.
void startExitBudget() {
    if (budgetStarted.load()) return;
    budgetStartTick.store(GetTickCount());
    budgetStarted.store(true);
}

// Sets the start back by ms, so that a part of the budget is already spent.
void startExitBudgetAgo(uint32_t ms) {
    budgetStartTick.store(GetTickCount() - ms);
    budgetStarted.store(true);
}

// Whether the exit path has begun its waits.
bool exitBudgetRunning() { return budgetStarted.load(); }

// The waits after it are bounded by their own bounds alone again.
void clearExitBudget() { budgetStarted.store(false); }

// The wait's own bound, cut to what is left of the exit budget; tick differences wrap safely.
uint32_t exitWaitLeft(uint32_t began, uint32_t bound) {
    uint32_t now = GetTickCount();
    uint32_t spent = now - began;
    uint32_t left = spent >= bound ? 0 : bound - spent;
    if (budgetStarted.load()) {
        uint32_t budgetSpent = now - budgetStartTick.load();
        uint32_t budgetLeft = budgetSpent >= exitWaitBudgetMs ? 0 : exitWaitBudgetMs - budgetSpent;
        if (budgetLeft < left) left = budgetLeft;
    }
    return left;
}
