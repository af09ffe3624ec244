// Process and platform information for the image: environment, command line, process id, OS description, language, processor family.
#pragma once
#include <cstdint>

// The registry slot of the class whose instances receive OS error codes (set by primitive 699), or -1.
extern int32_t errorClassIndex;
// -1 until the processor has been probed, then 0 or 1.
extern int32_t cpuFamilyCache;

// Whether the processor's family is above 5 (probed once; 0 when it has no CPUID).
int cpuIsP6OrLater();
// The OS description primitive 699 answers: "win32 V<major>.<minor> <nt|95|unknown> i386".
void formatOsDescription(char* out, uint32_t capacity, unsigned major, unsigned minor, unsigned platform);
// Primitives 471, 690, 691, 692 and 699.
void registerProcessInfoPrimitives();
