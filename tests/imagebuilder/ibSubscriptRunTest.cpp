// ibSubscriptRunTest.cpp: a built program fills an Array and a String through the indexed-access
// primitives, and its checksum comes back as the engine's exit status.
#include <gtest/gtest.h>

#include "imagebuilder/ibImage.h"
#include "support/runEngine.h"

namespace {

// Squares in an Array (385), the letters a-e stored and read back (495), a named field written and
// read (7), an empty non-indexable object's size (its fallback: 0), three failures answered by the
// methods' fallback code (-1, -1, -2) and a String's byte read as a SmallInteger (97): 980.
const char* const subscriptProgram = R"(Object subclass: #SubscriptRun
	instanceVariableNames: 'left right'
	classVariableNames: ''
	package: 'Tests'!

!SubscriptRun class methodsFor: 'probing'!
object: anObject at: index
	<primitive: 160>
	^-1!
object: anObject at: index put: value
	<primitive: 161>
	^-2! !

!SubscriptRun class methodsFor: 'running'!
run
	| a s sum r |
	a := Array new: 10.
	1 to: 10 do: [:i | a at: i put: i * i].
	sum := 0.
	1 to: a size do: [:i | sum := sum + (a at: i)].
	s := String new: 5.
	1 to: s size do: [:i | s at: i put: (Character value: 96 + i)].
	1 to: s size do: [:i | sum := sum + (s at: i) asInteger].
	r := self new.
	r instVarAt: 2 put: 7.
	sum := sum + (r instVarAt: 2) + r basicSize.
	sum := sum + (self object: a at: 11) + (self object: s at: 0) + (self object: s at: 1 put: 300).
	^sum + (self object: s at: 1)! !
)";

TEST(IbSubscriptRun, AnArrayAndAStringFilledAndReadGiveTheirChecksum) {
    IbImageSpec plan;
    plan.sources.emplace_back("subscript.st", subscriptProgram);
    plan.runClass = "SubscriptRun class";
    plan.runSelector = "run";
    std::string error;
    ASSERT_TRUE(ibBuildImageFile(plan, "ibSubscriptRun.im", &error)) << error;
    DWORD status = 0;
    std::string output;
    ASSERT_TRUE(runConsoleEngine("ibSubscriptRun.im", &status, &output));
    EXPECT_EQ(status, 980u) << output;
}

}  // namespace
