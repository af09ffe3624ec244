"""Lists of 1000 two-field nodes made 20000 times, the last 64 of them kept."""
import sys


class Node:
    __slots__ = ("next", "value")

    def __init__(self, next, value):
        self.next = next
        self.value = value


def main():
    keep = [None] * 64
    s = 0
    for r in range(1, 20001):
        lst = None
        for i in range(1, 1001):
            lst = Node(lst, i + r)
        old = keep[r % 64]
        while old is not None:
            s += old.value
            old = old.next
        keep[r % 64] = lst
        s %= 1000000
    return s % 256


sys.exit(main())
