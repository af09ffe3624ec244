"""A linked list of 1000 nodes built and dropped 10000 times."""
import sys


class Node:
    __slots__ = ("next", "value")

    def __init__(self, next, value):
        self.next = next
        self.value = value


def main():
    s = 0
    for _ in range(10000):
        lst = None
        for i in range(1, 1001):
            lst = Node(lst, i)
        while lst is not None:
            s += lst.value
            lst = lst.next
        s %= 1000000
    return s % 256


sys.exit(main())
