/* The sieve of Eratosthenes over an array of flags, 3000 times. */
static int sieve(volatile char* flags, int size) {
    int count = 0;
    for (int i = 1; i <= size; i++) flags[i] = 1;
    for (int i = 2; i <= size; i++)
        if (flags[i]) {
            for (int k = i + i; k <= size; k += i) flags[k] = 0;
            count++;
        }
    return count;
}
int main(void) {
    static char flags[8191];
    int count = 0;
    for (int r = 0; r < 3000; r++) count = sieve(flags, 8190);
    return count % 256;
}
