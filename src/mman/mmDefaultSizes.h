// The engine's default space sizes in bytes, which the memory-policy words scale; the image builder derives its policy words from them.
#pragma once
#include <cstdint>

// In the order of the defaults primitive 307 answers.
constexpr uint32_t defaultEdenBytes = 307200;
constexpr uint32_t defaultSurvivorBytes = 61440;
constexpr uint32_t defaultLargeSpaceBytes = 204800;
constexpr uint32_t defaultStackZoneBytes = 40960;
constexpr uint32_t defaultCodeAreaBytes = 655360;
constexpr uint32_t defaultHeadroomSegmentBytes = 1048576;
constexpr uint32_t defaultFixedSpaceBytes = 204800;
