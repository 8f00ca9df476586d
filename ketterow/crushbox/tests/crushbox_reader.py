#!/usr/bin/env python3
"""Independent reader of single-file compressed containers.

Reads the 4-byte little-endian size of the header list, skips the list
without interpreting it, and inflates the zlib streams that follow one
after the other, writing their output to the given file.  Exits 0 on
success, 1 with a message on a damaged container.

    crushbox_reader.py <container> <output file>
"""
import struct
import sys
import zlib


def main():
    if len(sys.argv) != 3:
        print("usage: crushbox_reader.py <container> <output file>", file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    if len(data) < 4:
        print("container too short", file=sys.stderr)
        return 1
    (size,) = struct.unpack_from("<I", data, 0)
    pos = 4 + size
    if size == 0 or pos > len(data):
        print("bad header list size", file=sys.stderr)
        return 1
    view = memoryview(data)
    streams = 0
    with open(sys.argv[2], "wb") as out:
        while pos < len(data):
            d = zlib.decompressobj()
            while not d.eof:
                piece = view[pos:pos + 131072]
                if len(piece) == 0:
                    print("stream %d is truncated" % streams, file=sys.stderr)
                    return 1
                try:
                    out.write(d.decompress(piece))
                except zlib.error as e:
                    print("stream %d: %s" % (streams, e), file=sys.stderr)
                    return 1
                pos += len(piece) - len(d.unused_data)
            streams += 1
    if streams == 0:
        print("no compressed data", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
