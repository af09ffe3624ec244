// A program whose lists live long enough to be tenured: the kernel's low-space handler must keep its OldSpace bounded.
#pragma once

// ListChurn keeps the last 64 of its lists of 1000 two-slot Arrays (1,280,000 bytes once
// tenured) while it makes new ones; churn:into: records the OldSpace bytes at its start, their
// peak, and its longest round (1000 allocations) in microseconds.
const char* const kListChurnSource = R"ST(Object subclass: #ListChurn
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
Object variableSubclass: #ChurnStatistics
	instanceVariableNames: 'a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 a12 a13 a14 a15 a16 a17 a18 a19 a20 a21 a22 a23 a24 a25 a26 a27 a28 a29 a30 a31 a32 a33 a34 a35 a36 a37 a38 a39 a40 a41 a42 a43 a44 a45 a46 a47 a48 a49 a50 a51 a52 a53 a54 a55 a56 a57 a58 a59 a60'
	classVariableNames: ''
	package: 'T'!
!ChurnStatistics methodsFor: 'reading'!
oldBytes
	^a40! !
!ChurnStatistics class methodsFor: 'reading'!
now: aBoolean
	<primitive: 326>
	^self primitiveFailed! !
!ListChurn class methodsFor: 'churn'!
microseconds
	<primitive: 351>
	^0!
oldBytes
	^(ChurnStatistics now: false) oldBytes!
live
	^64 * 1000 * 20!
churn: rounds into: results
	| keep list start peak worst last now bytes |
	keep := Array new: 64.
	start := peak := self oldBytes.
	worst := 0.
	last := self microseconds.
	1 to: rounds do: [:r |
		list := nil.
		1 to: 1000 do: [:i | list := Array with: i with: list].
		keep at: r \\ 64 + 1 put: list.
		r \\ 16 = 0 ifTrue: [bytes := self oldBytes. bytes > peak ifTrue: [peak := bytes]].
		now := self microseconds.
		now - last > worst ifTrue: [worst := now - last].
		last := now].
	results at: 1 put: start; at: 2 put: (peak max: self oldBytes); at: 3 put: worst.
	^results!
bounded
	"0 when OldSpace stayed below its start-up size plus three times the live data, else the excess in kilobytes."
	| r excess |
	r := self churn: 12000 into: (Array new: 3).
	excess := (r at: 2) - (r at: 1) - (3 * self live).
	^excess <= 0 ifTrue: [0] ifFalse: [excess // 1024 + 1]!
benchStart
	^((self churn: 20000 into: (Array new: 3)) at: 1) // 1024!
benchPeak
	^((self churn: 20000 into: (Array new: 3)) at: 2) // 1024!
benchPause
	^(self churn: 20000 into: (Array new: 3)) at: 3! !
)ST";
