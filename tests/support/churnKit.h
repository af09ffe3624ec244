// Test support: the churn methods the collector programs share: a recursion that leaves an Array per level and linked lists to keep or drop.
#pragma once
#include <string>

// Class-side methods for the class named: deep: n recurses n levels, each with a 10-slot Array
// (it answers n); build: n makes a list of n three-slot nodes (index, a String of i \\ 7 + 1
// characters, next); sum: list adds the indices and the String sizes.
inline std::string churnMethods(const std::string& className) {
    return "!" + className + R"ST( class methodsFor: 'churn'!
deep: n
	| a |
	a := Array new: 10.
	a at: 1 put: n.
	n = 0 ifTrue: [^0].
	^(self deep: n - 1) + ((a at: 1) - n) + 1!
build: n
	| head node |
	head := nil.
	n to: 1 by: -1 do: [:i |
		node := Array new: 3.
		node at: 1 put: i.
		node at: 2 put: (String new: i \\ 7 + 1).
		node at: 3 put: head.
		head := node].
	^head!
sum: list
	| s node |
	s := 0.
	node := list.
	[node == nil] whileFalse: [
		s := s + (node at: 1) + (node at: 2) size.
		node := node at: 3].
	^s! !
)ST";
}
