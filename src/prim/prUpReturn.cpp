// The up family's ways of ending a primitive with a result from C.
#include "mman/mmObject.h"
#include "prim/prCInterface.h"
#include "prim/prUserPrim.h"

// Ending a primitive from C with a value needs the engine's return-from-C path, which is not
// built yet: until it is, these fail the primitive with -1.
extern "C" {

void upReturn(oop value) { upFail(-1); }
void upReturnNil() { upReturn(nilOop()); }
void upReturnTrue() { upReturn(trueOop()); }

}
