// Heap verifier: walks every space and checks that each area is tiled and every count agrees.
#pragma once

// Verifies every space; answers 0 when sound, else a text naming space, address and expectation.
const char* verifyHeap();
