/* Deep recursion: a one-argument recursive function, repeated so that every depth (argv[1]) makes
   4 million calls; on a thread with a stack large enough for 100,000 frames. */
#include <stdlib.h>
#include <windows.h>
static int down(int n);
/* Called through a volatile pointer so that the compiler keeps every call a real one. */
static int (*volatile downRef)(int) = down;
static int down(int n) { return n == 0 ? 0 : downRef(n - 1) + 1; }
static int depth, answer;
static DWORD WINAPI run(LPVOID unused) {
    (void)unused;
    int total = 0;
    for (int r = 0; r < 4000000 / depth; r++) total += down(depth);
    answer = (total + depth) % 256;
    return 0;
}
int main(int argc, char** argv) {
    depth = argc > 1 ? atoi(argv[1]) : 10;
    HANDLE t = CreateThread(NULL, 64 << 20, run, NULL, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    WaitForSingleObject(t, INFINITE);
    return answer;
}
