"""The Wex stream and history layouts for the tests' Python readers and
writers, written by hand from the formats (little-endian throughout); no
code of the transfer server is used, so the golden bytes the scripts lay
out or check stay independent of what the tests check.

Scripts beside the tests put this folder on their path:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "<up to the top>",
                                    "testsupport", "py"))

Stream: a chunk is a 4096-byte header block followed by its data blocks
(the header's block count).  HEADER names the header's fields by offset and
struct format; Header reads a block through it, header_put writes one
field.  A directory's data blocks hold directory records (dirent, read by
dirent_records), closed by a terminator record (kind 0) or the block's end.
A compressed frame (frame_parts) carries chunks deflated with zlib.

History: every record starts with its length and type (int32 each); the
inode record of version 4 (type 6), the pool page (type 2) and the master
(type 1, the last record) are laid out by history_inode_v4, history_page
and history_master.
"""
import struct

BLOCK = 4096
HEADER_MAGIC = 79101
DIRENT_MAGIC = 0x74257691
FRAME_MAGIC = 0x010B0D33
KORB_INODE = 0xFFFFFFFC

# ---- the chunk header: name -> (offset, struct format) ----------------------------------------------------------
HEADER = {
    "magic": (0, "I"),
    "zero4": (4, "I"),
    "type": (8, "I"),
    "flags": (12, "I"),
    "restart": (16, "I"),
    "stream_block": (20, "I"),
    "blocks": (24, "I"),
    "entries": (28, "I"),
    "inode": (32, "I"),
    "generation": (36, "I"),
    "file_type": (40, "I"),
    "links": (44, "I"),
    "inode_flags": (48, "I"),
    "perms": (52, "I"),
    "uid": (56, "I"),
    "gid": (60, "I"),
    "size": (64, "Q"),
    "atime": (72, "i"),
    "mtime": (80, "i"),
    "ctime": (88, "i"),
    "crtime": (96, "i"),
    "device": (104, "I"),
    "acl_inode": (108, "I"),
    "stream_dir": (112, "I"),
    "win": (116, "I"),
    "holes": (168, "I"),
    "index": (684, "I"),
    "base_inode": (688, "I"),
    "stream_type": (692, "I"),
    "stream_length": (696, "Q"),
    "stream_flags": (704, "I"),
    "name_length": (708, "H"),
    "name_type": (710, "B"),
    "attribute_types": (720, "I"),
}
TIMES_AT = 72           # eight int32: atime, mtime, ctime and creation time, each seconds then a second word
HOLE_MAP = (172, 684)   # one byte per entry: non-zero for a hole
DATA = (1024, 3072)     # the header's data words (block numbers, a start reply, deleted pairs, ...)
NAME = (3072, 4096)

# Header types and file types the tests name.
HDR_START, HDR_MIDDLE, HDR_END, HDR_DELETED, HDR_FILE, HDR_EXT_ATTR = 1, 2, 3, 4, 1024, 1025
FILE_REGULAR, FILE_DIRECTORY, FILE_SYMLINK, FILE_FIFO = 1, 2, 5, 7


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def le32(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def header_get(block, name):
    at, fmt = HEADER[name]
    return struct.unpack_from("<" + fmt, block, at)[0]


def header_put(block, name, value):
    """Writes one field into a bytearray header block."""
    at, fmt = HEADER[name]
    struct.pack_into("<" + fmt, block, at, value)


def header_block(**fields):
    """A header block with the magic and the named fields, every other byte zero."""
    block = bytearray(BLOCK)
    header_put(block, "magic", HEADER_MAGIC)
    for name, value in fields.items():
        header_put(block, name, value)
    return block


class Header:
    """One header block read through HEADER: every field as an attribute, and the raw parts."""

    def __init__(self, block):
        self.raw = block
        for name in HEADER:
            setattr(self, name, header_get(block, name))
        self.times = struct.unpack_from("<8i", block, TIMES_AT)
        self.hole_map = block[HOLE_MAP[0]:HOLE_MAP[1]]
        self.data = block[DATA[0]:DATA[1]]
        self.name = block[NAME[0]:NAME[1]]

    def word(self, i):
        """The data word i (at 1024 + 4 i)."""
        return u32(self.raw, DATA[0] + 4 * i)


def chunks(data):
    """Splits a plain stream into (block number, Header, [data blocks]) while a whole header is left;
    returns them and the offset where the split stopped (past the data the last header counts, which may
    lie beyond the end)."""
    out = []
    at = 0
    while at + BLOCK <= len(data):
        header = Header(data[at:at + BLOCK])
        end = at + BLOCK * (1 + header.blocks)
        out.append((at // BLOCK, header, [data[b:b + BLOCK] for b in range(at + BLOCK, min(end, len(data)), BLOCK)]))
        at = end
    return out, at


# ---- compressed frames ---------------------------------------------------------------------------------------
# A 32-byte head (magic, version, the compressed length C, 20 reserved bytes), C bytes of zlib data, then zero
# padding to a whole number of blocks.
FRAME_HEAD = 32


def frame_parts(frame):
    """(magic, version, C, reserved bytes, compressed bytes, padding) of one frame."""
    magic, version, length = struct.unpack_from("<III", frame, 0)
    return (magic, version, length, frame[12:FRAME_HEAD], frame[FRAME_HEAD:FRAME_HEAD + length],
            frame[FRAME_HEAD + length:])


# ---- directory records -----------------------------------------------------------------------------------------
# The 32-byte head: magic, kind (1 an entry, 0 the terminator), action (1 create, 0 delete), the record's length,
# inode, generation, the mask of name types, the count of names and the short-name byte; then per name an 8-byte
# head (type, pad, the name record's length, the name's length, pad) and the name padded to 8 bytes.
DIRENT_HEAD = 32
NAME_HEAD = 8


class Dirent:
    def __init__(self, block, at):
        self.at = at
        self.raw = block
        (self.magic, self.kind, self.action, self.length, self.inode, self.generation,
         self.mask) = struct.unpack_from("<IBBHIII", block, at)
        self.count, self.short = block[at + 20], block[at + 21]
        # (type, pad, name record length, name length, bytes) of each name record that lies inside the block
        self.names = []
        pos = at + DIRENT_HEAD
        for _ in range(self.count if self.kind != 0 else 0):
            if pos + NAME_HEAD > len(block):
                break
            ntype, pad, size, nlen = struct.unpack_from("<BBHH", block, pos)
            self.names.append((ntype, pad, size, nlen, block[pos + NAME_HEAD:pos + NAME_HEAD + nlen]))
            if size == 0:
                break
            pos += size

    def name(self, ntype=0):
        """The bytes of the first name of the type, None when there is none."""
        for t in self.names:
            if t[0] == ntype:
                return t[4]
        return None


def dirent_records(block):
    """The records of one directory block in order: (entries, offset where reading stopped, why) with why one of
    "terminator" (the Dirent of kind 0 is not among the entries), "magic" (a record without the magic), "length"
    (a record of length 0) or "end" (fewer than 32 bytes left)."""
    out = []
    at = 0
    while len(block) - at >= DIRENT_HEAD:
        if u32(block, at) != DIRENT_MAGIC:
            return out, at, "magic"
        record = Dirent(block, at)
        if record.kind == 0:
            return out, at, "terminator"
        if record.length == 0:
            return out, at, "length"
        out.append(record)
        at += record.length
    return out, at, "end"


def dirent(inode, generation, action, names):
    """One directory record: the head, then a name record per (type, bytes)."""
    records = b""
    mask = 0
    for ntype, name in names:
        part = (len(name) + 7) // 8 * 8
        records += struct.pack("<BBHHH", ntype, 0, part + NAME_HEAD, len(name), 0) + name + bytes(part - len(name))
        mask |= 1 << ntype
    head = struct.pack("<IBBHIIIBB", DIRENT_MAGIC, 1, action, DIRENT_HEAD + len(records), inode, generation, mask,
                       len(names), 0)
    return head + bytes(DIRENT_HEAD - len(head)) + records


def dirent_terminator():
    return le32(DIRENT_MAGIC) + bytes(DIRENT_HEAD - 4)


# ---- history records -------------------------------------------------------------------------------------------
HIST_MASTER, HIST_PAGE, HIST_INODE_V1, HIST_INODE_V2, HIST_INODE_V3, HIST_INODE_V4 = 1, 2, 3, 4, 5, 6

# The fixed part of an inode record of version 4 (120 bytes), the name (NUL-terminated, padded) follows.
INODE_V4_FIELDS = ("parent", "parent_gen", "inode", "gen", "stream_type", "stream_inode", "stream_gen",
                   "file_index", "mode", "mtime", "ctime", "device", "offset", "count", "links", "index", "flags",
                   "size", "atime", "uid", "gid", "spec_off", "spec_len")
INODE_V4_FORMAT = "<iiIIIIiIIQIIIIQQiIIQIIIQI"
INODE_V4_FIXED = 120


def with_length(data):
    """Replaces the first word (a placeholder) by the record's length."""
    return struct.pack("<I", len(data)) + data[4:]


def named(fixed, name_offset, name, length=None):
    """The fixed part, the name, its NUL, then zero bytes up to length."""
    assert len(fixed) == name_offset
    body = fixed + name + b"\0"
    length = len(body) if length is None else length
    assert length >= len(body)
    return body + b"\0" * (length - len(body))


def history_inode_v4(name, **fields):
    """An inode record of version 4; fields not named are 0.  An empty name is a single NUL and two zero bytes;
    any other is followed by its NUL and three zero bytes."""
    unknown = set(fields) - set(INODE_V4_FIELDS)
    assert not unknown, unknown
    fixed = struct.pack(INODE_V4_FORMAT, 0, HIST_INODE_V4, *(fields.get(f, 0) for f in INODE_V4_FIELDS))
    assert len(fixed) == INODE_V4_FIXED
    if name == b"":
        return with_length(fixed + b"\0\0\0")
    return with_length(named(fixed, INODE_V4_FIXED, name, INODE_V4_FIXED + len(name) + 4))


def history_page(base, max_bit, bits, length=None):
    """A pool page: lBase, lMaxBit and the bitmap's first (max_bit + 7) / 8 bytes (bits padded with zeros)."""
    stored = (max_bit + 7) // 8
    bits = bits + b"\0" * (stored - len(bits))
    length = 16 + stored if length is None else length
    return struct.pack("<iiii", length, HIST_PAGE, base, max_bit) + bits


def history_master(next_inode, generation, map_entries, version=4, entries=0, short_names=1, compare_present=0):
    """The master record (36 bytes): ulNextInode, ulGeneration, lInodeMapEntries, lVersion, ulHistoryEntries,
    bHasShortNames, bHistCompareDataPresent."""
    return struct.pack("<iiIIiiIii", 36, HIST_MASTER, next_inode, generation, map_entries, version, entries,
                       short_names, compare_present)
