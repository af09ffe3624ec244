/* Calls through function pointers of receivers read from an array: 1, 3 or 8 kinds (argv[1]). */
#include <stdlib.h>
struct Obj { int (*step)(struct Obj*); };
/* Each function answers its own number, so the sum depends on which ones were called. */
#define STEP(k) static int step##k(struct Obj* o) { (void)o; return k; }
STEP(1) STEP(2) STEP(3) STEP(4) STEP(5) STEP(6) STEP(7) STEP(8)
static int (*const steps[8])(struct Obj*) = {step1, step2, step3, step4, step5, step6, step7, step8};
int main(int argc, char** argv) {
    int kinds = argc > 1 ? atoi(argv[1]) : 1;
    static struct Obj objs[1000];
    struct Obj* a[1000];
    /* kinds must be 1 to 8, the size of steps; 3 repeats step1, step2, step3. */
    for (int i = 0; i < 1000; i++) { objs[i].step = steps[i % kinds]; a[i] = &objs[i]; }
    int s = 0;
    /* The volatile o makes each call reload its receiver. Eight kinds sum to 450000000, which fits
       in an int. */
    for (int r = 0; r < 100000; r++)
        for (int i = 0; i < 1000; i++) { struct Obj* volatile o = a[i]; s += o->step(o); }
    return s % 256;
}
