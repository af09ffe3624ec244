"""Strings and dicts: concatenation, splitting into words, look-ups by str key and int keys
entered into a dict (argv[1]: 1 to 4)."""
import sys

WORDS = ['take', 'the', 'lamp', 'now', 'north', 'go']


def concat():
    w = WORDS
    n = 0
    for i in range(1, 1000001):
        s = w[i % 6] + w[(i + 1) % 6] + w[(i + 2) % 6]
        n += len(s) + ord(s[2])
    return n % 256


def substrings():
    n = 0
    for _ in range(1000000):
        words = 'take the lamp now'.split()
        n += len(words) + len(words[-1])
    return n % 256


def lookup():
    keys = ['key' + str(i) for i in range(1, 1001)]
    d = {}
    for i, k in enumerate(keys, 1):
        d[k] = i
    probes = [''.join(list(k)) for k in keys]
    n = 0
    for i in range(1, 1000001):
        n += d[probes[i % 1000]]
    return n % 256


def int_keys():
    d = {}
    for i in range(1, 1000001):
        d[i] = i
    return (len(d) + d[777]) % 256


sys.exit([concat, substrings, lookup, int_keys][int(sys.argv[1]) - 1]())
