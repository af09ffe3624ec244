// The alarm threads beside the engine thread: the delay thread that raises the timer interrupt, and the platform hooks.
#pragma once
#include <atomic>
#include <cstdint>

// Thread states in the request and acknowledgement words: 0 active (the delay thread: armed),
// 1 idle, 2 quit.
enum AlarmThreadState : uint32_t { alarmActive = 0, alarmIdle = 1, alarmQuit = 2 };

// The delay thread's request and acknowledgement words and its semaphore (0 until initAlarms).
extern std::atomic<uint32_t> delayRequest;
extern std::atomic<uint32_t> delayAck;
extern void* delaySemaphore;

// Reads the priority setting, makes the semaphores and starts the delay thread; again it does nothing.
void initAlarms();
// Arms the delay thread for a clock target: 1 when armed, or when already due (the timers are
// checked at once); 0 when the target is too far away, reArmOut (when given) then naming the
// time at which to try again.
int setDelayTimer(uint64_t target, uint64_t* reArmOut);
// Idles the delay thread and waits for its acknowledgement.
void cancelDelayTimer();
// Ends the alarm threads at exit.
void shutdownAlarms();
// 1 while the delay thread runs.
int delayThreadRunning();

// Platform hooks: the first step of start-up and every timer tick (both empty).
void platStartupHook();
void platTimerHook();

// Targets this far ahead or more (0xFFFFFFFE ms) cannot be waited for in one wait.
constexpr uint64_t longestDelayMicros = 4294967294000ull;
// The re-arm time named for such a target lies this far ahead: inside the longest wait.
constexpr uint64_t reArmDelayMicros = longestDelayMicros - 1000;
