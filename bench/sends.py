"""Method calls on receivers read from a list: 1, 3 or 8 classes (argv[1])."""
import sys


class A:
    def step(self): return 1


class B:
    def step(self): return 2


class C:
    def step(self): return 3


class D:
    def step(self): return 4


class E:
    def step(self): return 5


class F:
    def step(self): return 6


class G:
    def step(self): return 7


class H:
    def step(self): return 8


def main(kinds):
    classes = [A, B, C, D, E, F, G, H]
    a = [classes[i % kinds]() for i in range(1000)]
    s = 0
    for _ in range(100000):
        for o in a:
            s += o.step()
    return s % 256


sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 1))
