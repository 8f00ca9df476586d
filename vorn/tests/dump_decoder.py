#!/usr/bin/env python3
"""Independent decoder of dump files.

Reads each dump file given, in order, and writes the stream blocks it holds
to the output file, one file after the other.  A file is compressed when it
begins with the compression identifier, encrypted when the encryption
identifier follows (at 80 behind a compression header, else at 0), raw
otherwise.  For an encrypted file the keys come from PBKDF2-HMAC-SHA-512
(1000 iterations, 2k + 2 bytes, the password cut to 2k bytes), the 2-byte
verifier and the 64-byte HMAC-SHA-512 tag over all ciphertext are checked,
and the key stream is made by `openssl enc -aes-<bits>-ecb -nopad` over the
counter blocks 1, 2, ... (little-endian in bytes 0-7, bytes 8-15 zero).

    dump_decoder.py [--password-file F] [--describe] <output> <dump file>...

--describe prints one line per file:
    <name> kind=<raw|c|e|ce> data=<bytes> salt=<len> tables=<n>/<last>,...
           stored=<size>,... plain=<size>,...
Exits 0 on success, 1 with a message on stderr for a damaged file.
"""
import hashlib
import hmac
import struct
import subprocess
import sys
import zlib

COMP_ID = b"VORN COMPRESSION DROMLEY".ljust(32, b"\0")
ENCR_ID = b"VORN ENCRYPTION DROMLEY".ljust(32, b"\0")
TABLE = 8232


class Damaged(Exception):
    pass


def key_stream(bits, key, nbytes):
    nblocks = (nbytes + 15) // 16
    counters = b"".join(struct.pack("<QQ", i, 0) for i in range(1, nblocks + 1))
    out = subprocess.run(
        ["openssl", "enc", "-aes-%d-ecb" % bits, "-nopad", "-K", key.hex()],
        input=counters, stdout=subprocess.PIPE, check=True).stdout
    if len(out) != len(counters):
        raise Damaged("openssl gave %d bytes for %d" % (len(out), len(counters)))
    return out[:nbytes]


def xor(a, b):
    return (int.from_bytes(a, "little") ^ int.from_bytes(b, "little")).to_bytes(len(a), "little")


def decode(data, password, describe):
    """The stream bytes of one dump file, and its description."""
    compressed = data[:32] == COMP_ID
    eoff = 80 if compressed else 0
    encrypted = data[eoff:eoff + 32] == ENCR_ID
    if not compressed and not encrypted:
        if len(data) % 4096:
            raise Damaged("raw file of %d bytes" % len(data))
        return data, "kind=raw data=%d" % len(data)

    pos = 0
    desc = []
    if compressed:
        version, fileno, data_size, stored = struct.unpack_from("<IIQQ", data, 32)
        if version != 1 or data[56:80] != bytes(24):
            raise Damaged("compression header")
        pos = 80
    if encrypted:
        h = data[eoff:eoff + 464]
        version, fileno, data_size, stored = struct.unpack_from("<IIQQ", h, 32)
        salt_len = h[56]
        salt = h[57:57 + salt_len]
        (digest_len,) = struct.unpack_from("<H", h, 122)
        digest = h[124:124 + 64]
        ver_len = h[380]
        verifier = h[381:383]
        if (version != 1 or salt_len not in (8, 12, 16) or ver_len != 2 or digest_len != 64
                or any(h[57 + salt_len:121]) or any(h[124 + 64:380]) or any(h[383:464])):
            raise Damaged("encryption header")
        pos = eoff + 464
        desc.append("salt=%d" % salt_len)

    chunks_end = pos + stored
    tables = []
    at = chunks_end
    while at < len(data):
        t = data[at:at + TABLE]
        if len(t) != TABLE:
            raise Damaged("partial chunk table")
        version, num, chunk_size = struct.unpack_from("<III", t, 0)
        sizes = struct.unpack_from("<2048I", t, 12)
        last = t[8204]
        if version != 1 or chunk_size != 0x10000 or num > 2048 or any(sizes[num:]) or any(t[8205:]):
            raise Damaged("chunk table")
        tables.append((num, last, sizes[:num]))
        at += TABLE
    if not tables or tables[-1][1] != 1 or any(t[1] for t in tables[:-1]):
        raise Damaged("chunk table marks")
    sizes = [s for t in tables for s in t[2]]
    if sum(sizes) != stored:
        raise Damaged("chunk sizes")
    body = data[pos:chunks_end]

    if encrypted:
        k = salt_len * 2
        derived = hashlib.pbkdf2_hmac("sha512", password[:2 * k], salt, 1000, 2 * k + 2)
        if derived[2 * k:] != verifier:
            raise Damaged("password verifier")
        if not hmac.compare_digest(hmac.new(derived[k:2 * k], body, "sha512").digest(), digest):
            raise Damaged("tag")
        body = xor(body, key_stream(k * 8, derived[:k], len(body)))

    out = []
    plain = []
    at = 0
    for s in sizes:
        piece = body[at:at + s]
        at += s
        if compressed:
            piece = zlib.decompress(piece)
        plain.append(len(piece))
        out.append(piece)
    stream = b"".join(out)
    if len(stream) != data_size:
        raise Damaged("data size")
    desc[:0] = ["kind=%s" % (("c" if compressed else "") + ("e" if encrypted else "")), "data=%d" % data_size]
    desc.append("tables=" + ",".join("%d/%d" % (t[0], t[1]) for t in tables))
    if describe:
        desc.append("stored=" + ",".join(map(str, sizes)))
        desc.append("plain=" + ",".join(map(str, plain)))
    return stream, " ".join(desc)


def main(argv):
    password = b""
    describe = False
    args = argv[1:]
    while args and args[0].startswith("--"):
        if args[0] == "--password-file":
            with open(args[1], "rb") as f:
                password = f.read()
            args = args[2:]
        elif args[0] == "--describe":
            describe = True
            args = args[1:]
        else:
            print("unknown option " + args[0], file=sys.stderr)
            return 2
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(args[0], "wb") as out:
        for name in args[1:]:
            with open(name, "rb") as f:
                data = f.read()
            try:
                stream, desc = decode(data, password, describe)
            except (Damaged, zlib.error, struct.error) as e:
                print("%s: %s" % (name, e), file=sys.stderr)
                return 1
            out.write(stream)
            print("%s %s" % (name, desc))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
