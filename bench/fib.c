/* Recursive Fibonacci. */
static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
/* The volatile read keeps the compiler from computing the answer while compiling. */
int main(void) { volatile int n = 38; return fib(n) % 256; }
