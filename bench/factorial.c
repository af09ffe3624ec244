/* 1000 factorial in base 10^9 limbs, 100 times, reduced modulo a prime. */
#include <stdint.h>
int main(void) {
    static uint32_t limbs[400];
    int n = 0;
    for (int r = 0; r < 100; r++) {
        limbs[0] = 1, n = 1;
        for (uint32_t i = 2; i <= 1000; i++) {
            uint64_t carry = 0;
            for (int k = 0; k < n; k++) {
                /* Limbs stay below 10^9 and carry stays below i, so p is under 10^12 and needs the
                   64-bit product. */
                uint64_t p = (uint64_t)limbs[k] * i + carry;
                limbs[k] = (uint32_t)(p % 1000000000u), carry = p / 1000000000u;
            }
            while (carry) limbs[n++] = (uint32_t)(carry % 1000000000u), carry /= 1000000000u;
        }
    }
    uint64_t m = 0;
    /* Goes from the most significant limb down; m stays below 1000000007, so m * 10^9 fits in 64
       bits. */
    for (int k = n - 1; k >= 0; k--) m = (m * 1000000000u + limbs[k]) % 1000000007u;
    return (int)(m % 256);
}
