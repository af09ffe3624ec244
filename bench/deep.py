"""Deep recursion: a one-argument recursive function, repeated so that every depth (argv[1]) makes 4 million calls."""
import sys


def down(n):
    if n == 0:
        return 0
    return down(n - 1) + 1


def main(depth):
    sys.setrecursionlimit(depth + 100)
    total = 0
    for _ in range(4000000 // depth):
        total += down(depth)
    return (total + depth) % 256


sys.exit(main(int(sys.argv[1])))
