"""The sieve of Eratosthenes over a list of flags, 3000 times."""
import sys


def sieve(flags, size):
    for i in range(1, size + 1):
        flags[i] = True
    count = 0
    for i in range(2, size + 1):
        if flags[i]:
            k = i + i
            while k <= size:
                flags[k] = False
                k += i
            count += 1
    return count


flags = [False] * 8191
count = 0
for _ in range(3000):
    count = sieve(flags, 8190)
sys.exit(count % 256)
