// The translator's processor probe: a generated CPUID stub telling family 6 or later from older.
#pragma once
#include <cstdint>

// The address of the probe's code, made on first use: a cdecl function of no arguments that
// answers 1 when CPUID gives a family above 5, else 0 (it faults on a processor without CPUID,
// so it is called under an exception guard). 0 when no code memory can be had.
uint32_t cpuFamilyAtLeast6();
// Writes the probe's code.
struct TCode;
void genCpuFamilyProbe(TCode* code);
