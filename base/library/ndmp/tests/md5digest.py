#!/usr/bin/env python3
"""The NDMP MD5 login digest built independently of the library: a 128-byte
buffer of zeros, the password (at most 32 bytes) at offset 0, the 64-byte
challenge at offset 64 - n and the password again at offset 128 - n,
hashed with hashlib.md5.  Arguments: password and challenge in hex."""
import hashlib
import sys

password = bytes.fromhex(sys.argv[1])[:32]
challenge = bytes.fromhex(sys.argv[2])
assert len(challenge) == 64
n = len(password)
buffer = bytearray(128)
buffer[0:n] = password
buffer[64 - n:128 - n] = challenge
buffer[128 - n:128] = password
print(hashlib.md5(bytes(buffer)).hexdigest())
