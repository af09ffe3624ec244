// The engine's own user-module start-up: empty. This file holds nothing else, so an executable that links a module of its own defines initUserModules itself and the linker never takes this one.
#include "prim/prUserPrim.h"

// Modules linked into the engine register their user primitives and handlers here.
extern "C" void initUserModules() {}
