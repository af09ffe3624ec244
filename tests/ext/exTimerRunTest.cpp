// Smalltalk programs on the clock and the timer: clock reads, an idle engine woken by its alarm, and timed waits of several processes.
#include <gtest/gtest.h>

#include "support/runProgram.h"

namespace {

// Clock keeps a table of wake-up times served through the engine's one timer by a process of
// higher priority, as an image's delay scheduler does.
const char* const kTimerSource = R"ST(Object subclass: #Clock
	instanceVariableNames: ''
	classVariableNames: 'Pending TimerSem Log'
	package: 'T'!
!Clock class methodsFor: 'primitives'!
now
	<primitive: 351 error: ec>
	^ec!
signal: aSemaphore atTime: t
	<primitive: 352 error: ec>
	^ec!
tickSemaphore: aSemaphore
	<primitive: 310 error: ec>
	^ec! !
!Clock class methodsFor: 'delays'!
armEarliest
	| best e |
	best := nil.
	1 to: Pending size do: [:i |
		e := Pending at: i.
		(e notNil and: [best isNil or: [(e at: 1) < best]]) ifTrue: [best := e at: 1]].
	best isNil ifFalse: [self signal: TimerSem atTime: best]!
serveTimers
	"Times that passed together (the engine paused past both) are signalled earliest first, so
	their processes wake in the order of their times."
	| now e |
	[true] whileTrue: [
		TimerSem wait.
		now := self now.
		[(e := self takeEarliestDue: now) notNil] whileTrue: [(e at: 2) signal].
		self armEarliest]!
takeEarliestDue: now
	"The entry with the earliest time not after now, taken out of the table; nil when none is due."
	| best at e |
	best := nil.
	1 to: Pending size do: [:i |
		e := Pending at: i.
		(e notNil and: [(e at: 1) <= now and: [best isNil or: [(e at: 1) < (best at: 1)]]])
			ifTrue: [best := e. at := i]].
	best isNil ifFalse: [Pending at: at put: nil].
	^best!
startTimers
	Pending := Array new: 4.
	TimerSem := Semaphore new.
	[self serveTimers] forkAt: 6!
wait: micros
	| s e i |
	s := Semaphore new.
	e := Array new: 2.
	e at: 1 put: self now + micros; at: 2 put: s.
	i := 1.
	[(Pending at: i) isNil] whileFalse: [i := i + 1].
	Pending at: i put: e.
	self armEarliest.
	s wait.
	^e at: 1! !
!Clock class methodsFor: 'programs'!
ahead
	"Microseconds ahead for times that must not pass before the next ones are set: far beyond any
	pause of the engine thread on a loaded machine (some 50 ms measured)."
	^300000!
clockReads
	| a b r |
	a := self now.
	r := 0.
	1 to: 100000 do: [:i | r := r + 1].
	b := self now.
	^(a class == LargePositiveInteger ifTrue: [1] ifFalse: [0])
		+ (a size = 7 ifTrue: [10] ifFalse: [0])
		+ (a > (1 bitShift: 51) ifTrue: [100] ifFalse: [0])
		+ (b >= a ifTrue: [1000] ifFalse: [0])
		+ ((b - a) isInteger ifTrue: [10000] ifFalse: [0])!
idleUntilAlarm
	| s start log |
	s := Semaphore new.
	log := 0.
	start := self now.
	self signal: s atTime: start + 50000.
	log := log * 10 + 1.
	s wait.
	log := log * 10 + 2.
	^log
		+ (self now - start >= 50000 ifTrue: [100] ifFalse: [0])
		+ (s excessSignals = 0 ifTrue: [1000] ifFalse: [0])!
pastTime
	| s |
	s := Semaphore new.
	self signal: s atTime: 0.
	^s excessSignals!
replaced
	| s1 s2 start |
	s1 := Semaphore new. s2 := Semaphore new.
	start := self now.
	self signal: s1 atTime: start + self ahead.
	self signal: s2 atTime: start + self ahead + 20000.
	s2 wait.
	^(s1 excessSignals = 0 ifTrue: [1] ifFalse: [0])
		+ (self now - start >= (self ahead + 20000) ifTrue: [10] ifFalse: [0])!
cancelled
	| s1 s2 start |
	s1 := Semaphore new. s2 := Semaphore new.
	start := self now.
	self signal: s1 atTime: start + self ahead.
	self signal: nil atTime: 0.
	self signal: s2 atTime: start + self ahead + 20000.
	self signal: nil atTime: start + self ahead + 20000.
	"Neither s1 nor s2 may be signalled; a forked wait on the timer shows when the target passed."
	[s2 wait] forkAt: 2.
	self waitPastTarget: start + self ahead + 40000.
	^(s1 excessSignals = 0 ifTrue: [1] ifFalse: [0]) + (s2 excessSignals = 0 ifTrue: [10] ifFalse: [0])!
replacedAMillionTimes
	"Each request replaces the last; afterwards a Delay's request still fires, and none of the
	replaced ones signals."
	| s start |
	s := Semaphore new.
	1 to: 1000000 do: [:i | self signal: s atTime: self now + 1000000].
	start := self now.
	(Delay forMilliseconds: 20) wait.
	^1 + (self now - start >= 20000 ifTrue: [10] ifFalse: [0]) + (s excessSignals = 0 ifTrue: [100] ifFalse: [0])!
waitPastTarget: t
	| s |
	s := Semaphore new.
	self signal: s atTime: t.
	s wait!
badArguments
	"Without failure codes of its own the image gets the engine's stand-ins: code 3 is -4."
	^((self signal: Semaphore new atTime: -1) = -4 ifTrue: [1] ifFalse: [0])
		+ ((self signal: Semaphore new atTime: (0 - (1 bitShift: 40))) = -4 ifTrue: [10] ifFalse: [0])
		+ ((self signal: Semaphore new atTime: (1 bitShift: 64)) = -4 ifTrue: [100] ifFalse: [0])
		+ ((self signal: Object new atTime: 0) = -4 ifTrue: [1000] ifFalse: [0])
		+ ((self tickSemaphore: 3) = -4 ifTrue: [10000] ifFalse: [0])
		+ ((self tickSemaphore: Semaphore new) == self ifTrue: [100000] ifFalse: [0])!
armedAtExit
	self signal: Semaphore new atTime: self now + 10000000.
	^7!
twoProcesses
	"Each process's time is fixed as its wait starts, so a pause of the engine between the two
	starts may change which time comes first: the order checked is that of the times."
	| done start one two |
	self startTimers.
	Log := OrderedCollection new.
	done := Semaphore new.
	start := self now.
	#(60000 20000) do: [:micros |
		[| due | due := self wait: micros. Log add: (Array with: micros with: due with: self now). done signal] fork].
	done wait. done wait.
	Log size = 2 ifFalse: [^0].
	one := Log first.
	two := Log last.
	^1
		+ (((one at: 3) >= (one at: 2) and: [(two at: 3) >= (two at: 2)]) ifTrue: [10] ifFalse: [0])
		+ ((one at: 2) <= (two at: 2) ifTrue: [100] ifFalse: [0])
		+ (((one at: 3) - start >= (one at: 1) and: [(two at: 3) - start >= (two at: 1)]) ifTrue: [1000] ifFalse: [0])! !
)ST";

}  // namespace

// The clock is a seven-byte LargePositiveInteger past 2^51 that never runs backwards.
TEST(TimerRun, ClockReads) { expectPrograms(kTimerSource, "Clock", {{"clockReads", 11111}}); }

// With nothing else runnable the engine idles until the alarm signals the Semaphore, once, no
// earlier than asked; a time already past signals within the primitive.
TEST(TimerRun, IdleEngineWokenByTheAlarm) {
    expectPrograms(kTimerSource, "Clock", {{"idleUntilAlarm", 1112}, {"pastTime", 1}});
}

// With -walltime the clock comes from the system time; reads and the alarm behave the same.
TEST(TimerRun, WallClockMode) {
    expectPrograms(kTimerSource, "Clock", {{"clockReads", 11111}, {"idleUntilAlarm", 1112}}, "-walltime ");
}

// A second request replaces the first, and a million of them leave the timer working; nil
// forgets the Semaphore, so the target signals nothing; bad times and Semaphores fail with code 3.
TEST(TimerRun, ReplacementCancellationAndBadArguments) {
    expectPrograms(kTimerSource, "Clock",
                   {{"replaced", 11}, {"replacedAMillionTimes", 111}, {"cancelled", 11}, {"badArguments", 111111}});
}

// A program that quits with its timer still armed ends at once with its own status.
TEST(TimerRun, QuitWithTimerArmed) { expectPrograms(kTimerSource, "Clock", {{"armedAtExit", 7}}); }

// Two processes waiting on timers through one engine timer both wake, each no earlier than its
// time, in the order of their times.
TEST(TimerRun, TwoProcessesWakeInOrder) { expectPrograms(kTimerSource, "Clock", {{"twoProcesses", 1111}}); }
