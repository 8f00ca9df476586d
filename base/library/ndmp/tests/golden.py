#!/usr/bin/env python3
"""Golden XDR bodies of the NDMP codec, laid out by hand from the wire rules
(big-endian words, counted strings and opaques padded to 4 bytes, 64-bit
values high word first, unions as discriminant then arm, arrays as count
then items).  Prints one line per body: its name and its bytes in hex.
The values are those the codec test puts into its objects."""
import struct


def w(v):
    return struct.pack('>I', v & 0xFFFFFFFF)


def q(v):
    return struct.pack('>II', (v >> 32) & 0xFFFFFFFF, v & 0xFFFFFFFF)


def opaque(b):
    return w(len(b)) + b + b'\0' * ((4 - len(b) % 4) % 4)


def s(t):
    return opaque(t.encode()) if t is not None else w(0)


def fixed(b):
    return b + b'\0' * ((4 - len(b) % 4) % 4)


bodies = {}
# NDMP_HEADER: sequence, time stamp, type, message, reply sequence, error.
bodies['header'] = w(0xFFFFFFFE) + w(0x5F5E1000) + w(1) + w(0x900) + w(7) + w(-1)
# CONNECT_OPEN: the version as a 16-bit value in a word.
bodies['connect_open'] = w(4)
bodies['connect_open_max'] = w(0xFFFF)
# CONNECT_CLIENT_AUTH, MD5 arm: id and 16-byte digest.
bodies['client_auth_md5'] = w(2) + s('ndmp') + bytes(range(16))
# NOTIFY_CONNECTED with no text.
bodies['notify_connected'] = w(0) + w(4) + w(0)
# CONFIG_GET_FS_INFO_REPLY: two file systems, the first with two environment pairs.
fs1 = (w(0x1) + s('ufs') + s('/vol0') + s('/dev/sda') + q(0x100000000) + q(0x2000) + q(0x7FFFFFFFFFFFFFFF) +
       q(5) + q(6) + w(2) + s('TYPE') + s('dump') + s('LEVEL') + s('0') + s('online'))
fs2 = (w(0) + s('nfs') + s('/home') + s(None) + q(1) + q(2) + q(3) + q(4) + q(5) + w(0) + s(''))
bodies['fs_info_reply'] = w(0) + w(2) + fs1 + fs2
# TAPE_GET_STATE_REPLY_V3: the two memory-only slots send nothing.
bodies['tape_state_v3'] = (w(0x3) + w(0) + w(0x10) + w(12) + w(1) + w(65536) + w(99) +
                           q(0x123456789A) + q(0x1000) + w(-1))
# NDMP_FILE with an NT path, and one with a file system type only the DEFAULT arm knows.
stat = (w(0) + w(1) + w(1) + w(1000) + w(1001) + w(1002) + w(0) + w(0) + w(0o644) + q(4096) + w(1))
bodies['file_nt'] = (w(1) + w(1) + s('C:\\dir\\file.txt') + s('FILE~1.TXT') + w(1) + stat + q(77) + q(0x8000000000000001))
bodies['file_default'] = w(1) + w(7) + s('/export/a') + w(0) + q(0) + q(-1 & 0xFFFFFFFFFFFFFFFF)
# DATA_GET_STATE_REPLY: 64-bit counters and a TCP address list.
bodies['data_state'] = (w(0x7) + w(0) + w(1) + w(2) + w(0) + q(0x0000000100000002) + q(3) + w(60) +
                        w(1) + w(1) + w(0x7F000001) + w(10000) + w(1) + s('k') + s('v') + q(0) + q(0x10))
# EXECUTE_CDB_REPLY: status as an unsigned 8-bit value, a 5-byte data block, an empty sense block.
bodies['cdb_reply'] = w(0) + w(0xFF) + w(5) + opaque(b'\x01\x02\x03\x04\x05') + opaque(b'')
# NDMP_KT_STATUS_V9: two memory-only slots, a 64-byte fixed field.
bodies['kt_status_v9'] = (s('filer1') + s('/vol/vol1/q') + s('/export/home') + s('snap.0') + w(1) + w(2) + w(3) +
                          q(123456789012) + s('idle') + fixed(b'ID' + b'\0' * 62) + w(4) + s('a') + s('bc') + w(5) +
                          s('def') + q(-2 & 0xFFFFFFFFFFFFFFFF) + w(6) + s('') + s('xyz'))
# NDMP_KTP_RECOVER_BACKUP_REQUEST_V11: secondary system, secondary path, primary path, snapshot name;
# method, granularity, throttle; do-not-abort, UTF-8 path; connection mode.
bodies['recover_v11'] = (s('filer1') + s('/vol/vol1/q') + s('/export/home') + s('snap.7') + w(1) + w(2) + w(300) +
                         w(1) + w(0) + w(2))

for name in bodies:
    print(name, bodies[name].hex())
