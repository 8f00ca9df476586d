#!/usr/bin/env python3
# The scrambled form of a password as the configuration stores it, for the
# password tool's tests: 64 shifts from a linear congruential recurrence
# seeded with the sum of the key's bytes; every character of a password
# made only of 0x23..0x7E moves cyclically inside that range, any other
# password becomes "!" and the hex digits of each byte xor-ed with its
# shift.
#
#   scramble.py <key> <password>
import sys

LOW, HIGH = 0x23, 0x7E
WIDTH = HIGH - LOW + 1


def table(key):
    state = sum(key) & 0xFFFFFFFF
    shifts = []
    for _ in range(64):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        shifts.append(1 + (state >> 16) % (WIDTH - 1))
    return shifts


def scramble(key, password):
    shifts = table(key)
    if all(LOW <= b <= HIGH for b in password):
        return bytes(LOW + (b - LOW + shifts[i % 64]) % WIDTH for i, b in enumerate(password))
    return b"!" + "".join("%02x" % ((b ^ shifts[i % 64]) & 0xFF) for i, b in enumerate(password)).encode()


sys.stdout.buffer.write(scramble(sys.argv[1].encode(), sys.argv[2].encode()))
