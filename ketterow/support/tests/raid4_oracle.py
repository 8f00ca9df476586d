#!/usr/bin/env python3
"""RAID-4 style checksums of the 4096-byte blocks of a file, with unbounded
integers: per block A = 1 + sum of the 64-bit little-endian words, B = sum
of A after each word; prints ((B % 65521) << 16 | (A % 65521)) in hex, one
line per block."""
import struct
import sys

data = open(sys.argv[1], "rb").read()
for off in range(0, len(data), 4096):
    a, b = 1, 0
    for (w,) in struct.iter_unpack("<Q", data[off:off + 4096]):
        a += w
        b += a
    print("%08x" % (((b % 65521) << 16) | (a % 65521)))
