"""1000 factorial in Python's integers, 100 times, reduced modulo a prime."""
import sys

f = 1
for _ in range(100):
    f = 1
    for i in range(2, 1001):
        f *= i
sys.exit(f % 1000000007 % 256)
