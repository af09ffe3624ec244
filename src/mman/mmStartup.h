// Memory start-up: reserves one region and lays out the spaces in their fixed order.
#pragma once
#include <cstdint>

// Sizes of the spaces, in words.
struct SpaceSizes {
    uint32_t codeWords, stackWords, survivorWords, edenWords;
    uint32_t largeWords, fixedWords, permWords, oldWords;
    uint32_t newSpaceFactor;      // ten-thousandths of eden before a scavenge is requested
    uint32_t largeFactor;         // LargeSpace budget factor
};

// Where reserveSpaces put things.
struct SpaceLayout {
    uint32_t regionBase, regionBytes;
    uint32_t codeBase, stackBase, newBase, permBase, largeBase, fixedBase, oldBase;
};
extern SpaceLayout spaceLayout;

// Reserves the region and sets up empty spaces of the given sizes; 1, or 0 without memory.
int reserveSpaces(const SpaceSizes& sizes);
// Small spaces for tests, with a registry of nil, true, false and the classes the allocators use.
int startTestMemory(const SpaceSizes* sizes = nullptr);
// A class (with its metaclass) in OldSpace with the given format and superclass nil; 0 without room.
uint32_t makeTestClass(uint32_t format);
