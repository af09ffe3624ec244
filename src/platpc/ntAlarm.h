// The alarm threads beside the engine thread: the delay thread that raises the timer interrupt, the poll thread, the profile thread, and the platform hooks.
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

// The poll thread's words and semaphore, the nesting of disablePolling, and the clock at the last poll tick.
extern std::atomic<uint32_t> pollRequest;
extern std::atomic<uint32_t> pollAck;
extern void* pollSemaphore;
extern int pollDisableCount;
extern std::atomic<uint64_t> lastPollTime;

// The profile thread's words, semaphore and sampling period in ms (0 until it is made).
extern std::atomic<uint32_t> profileRequest;
extern std::atomic<uint32_t> profileAck;
extern void* profileSemaphore;
extern uint32_t profilePeriod;
// The code ranges the profiler tells apart: translated code, and the program's own code.
extern uint32_t zoneCodeStart, zoneCodeEnd, engineCodeStart, engineCodeEnd;
// Receives every sampled instruction pointer of the engine thread (the code profiler's counter
// routine); no samples are taken while it is unset.
extern void (*profileSampler)(uint32_t pc);

// Handshakes that went past their bound outside the exit path, each noted on the trace stream.
extern std::atomic<uint32_t> handshakeOverruns;

// Reads the priority setting, makes the semaphores and starts the delay and poll threads; again it does nothing.
void initAlarms();
// Arms the delay thread for a clock target: 1 when armed, or when already due (the timers are
// checked at once); 0 when the target is too far away, reArmOut (when given) then naming the
// time at which to try again.
int setDelayTimer(uint64_t target, uint64_t* reArmOut);
// Idles the delay thread and waits for its acknowledgement.
void cancelDelayTimer();
// Ends the alarm threads at exit: tells each to quit and waits for their ends, within the exit budget.
void shutdownAlarms();
// The alarm threads, and the thread id of each (0 for one not made).
enum AlarmThread { alarmDelayThread, alarmPollThread, alarmProfileThread };
uint32_t alarmThreadId(AlarmThread which);
// 1 while the delay thread runs; 1 while the poll thread runs.
int delayThreadRunning();
int pollThreadRunning();

// The poll thread's states: active (a poll interrupt every 50 ms), idle, or ended (quit non-zero).
void resumePolling();
void suspendPolling(int quit);
void setPollState(uint32_t state);
// Nested switching off and on of polling (around long file transfers); the reset ends every nesting.
void disablePolling();
void enablePolling();
void resetPollingDisable();

// Records the translated-code range and the program's code, and a handle of the calling (engine) thread to sample.
void setProfileCodeRanges(uint32_t codeBase, uint32_t codeBytes);
// Makes the profile thread on first use and sets it sampling.
void startProfiler();
// Stops sampling; with quit non-zero the profile thread ends.
void stopProfiler(int quit);

// Platform hooks: the first step of start-up and every timer tick (both empty).
void platStartupHook();
void platTimerHook();
// Answers 3: the platform supports the translator's inline primitives at that level.
int platInlineSupport();
// Answers 1: threaded calls are supported.
int platThapiSupported();
// Plays the system's default sound (MessageBeep with 1).
void platBeep();
// The platform's default encoding: its name and no table of its own.
void defaultEncodingName(const char** nameOut, const void** tableOut);

// Targets this far ahead or more (0xFFFFFFFE ms) cannot be waited for in one wait.
constexpr uint64_t longestDelayMicros = 4294967294000ull;
// The re-arm time named for such a target lies this far ahead: inside the longest wait.
constexpr uint64_t reArmDelayMicros = longestDelayMicros - 1000;
// The poll thread's period in ms.
constexpr uint32_t pollPeriodMs = 50;
