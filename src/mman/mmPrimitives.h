// Registrars of the memory manager's primitives: allocation, OldSpace and FixedSpace growth.
#pragma once

// Enters 70, 71, 460, 532, 1040, 1041, 1044, 1045 and 1046.
void registerAllocationPrimitives();
// Enters 323, 328, 329, 409 and 1042.
void registerOldSpacePrimitives();
