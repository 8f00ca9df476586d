#!/usr/bin/env python3
"""A scripted NDMP server (version 4 XDR laid out by hand) for the
installation check's tests.

    ndmppeer.py <port> <mode> <record file> <password>

It listens on [::]:<port> for both families, serves one connection after
another, greets each with NOTIFY_CONNECTED and then, by mode:
  answer   answers the CONFIG queries, CONNECT_CLIENT_AUTH and the
           extension list requests;
  refuse   the same, but refuses CONFIG_SET_EXT_LIST with an error;
  silent   reads what comes and answers nothing.
It offers the TEXT and MD5 logins.  Every request is appended to the record
file as one JSON line {"message", "body"}; a login also records its type,
user and digest, the digest an MD5 login must carry (hashlib.md5 over the
128-byte buffer: the password at 0, the challenge at 64 - n, the password
again at 128 - n), and whether the clear password appears in the body.
"<record file>.ready" appears once it listens."""
import hashlib
import json
import socket
import struct
import sys
import time

port, mode, record_path, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4].encode()
CHALLENGE = bytes((7 * i + 3) % 256 for i in range(64))


def u32(*values):
    return b"".join(struct.pack(">I", v) for v in values)


def xdr_string(text):
    data = text.encode()
    return u32(len(data)) + data + b"\0" * ((4 - len(data) % 4) % 4)


def record(entry):
    with open(record_path, "a") as f:
        f.write(json.dumps(entry) + "\n")


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_record(conn):
    data = b""
    while True:
        mark = read_exact(conn, 4)
        if mark is None:
            return None
        (word,) = struct.unpack(">I", mark)
        fragment = read_exact(conn, word & 0x7FFFFFFF)
        if fragment is None:
            return None
        data += fragment
        if word & 0x80000000:
            return data


class Peer:
    def __init__(self, conn):
        self.conn = conn
        self.sequence = 0

    def send(self, message_type, message, reply_sequence, error, body=b""):
        self.sequence += 1
        data = u32(self.sequence, int(time.time()), message_type, message, reply_sequence, error) + body
        self.conn.sendall(u32(0x80000000 | len(data)) + data)

    def reply(self, request_sequence, message, body):
        self.send(1, message, request_sequence, 0, body)


def login_entry(body):
    (auth_type,) = struct.unpack(">I", body[0:4])
    (length,) = struct.unpack(">I", body[4:8])
    user = body[8:8 + length].decode(errors="replace")
    rest = body[8 + (length + 3) // 4 * 4:]
    n = len(password[:32])
    buffer = bytearray(128)
    buffer[0:n] = password[:32]
    buffer[64 - n:128 - n] = CHALLENGE
    buffer[128 - n:128] = password[:32]
    return {"auth_type": auth_type, "user": user,
            "digest": rest[:16].hex() if auth_type == 2 else "",
            "expected": hashlib.md5(bytes(buffer)).hexdigest(),
            "clear_password": password in body}


def serve(conn):
    peer = Peer(conn)
    peer.send(0, 0x502, 0, 0, u32(0, 4) + xdr_string("ready"))
    while True:
        data = read_record(conn)
        if data is None or len(data) < 24:
            return
        sequence, _, _, message, _, _ = struct.unpack(">6I", data[:24])
        body = data[24:]
        entry = {"message": message, "body": body.hex()}
        if message == 0x901:
            entry.update(login_entry(body))
        record(entry)
        if mode == "silent":
            continue
        if message == 0x108:    # CONFIG_GET_SERVER_INFO: vendor, product, revision, auth types TEXT and MD5
            peer.reply(sequence, message, u32(0) + xdr_string("Peer Vendor") + xdr_string("Peer Product")
                       + xdr_string("9.8.7") + u32(2, 1, 2))
        elif message == 0x103:  # CONFIG_GET_AUTH_ATTR: the MD5 challenge
            peer.reply(sequence, message, u32(0, 2) + CHALLENGE)
        elif message == 0x901:  # CONNECT_CLIENT_AUTH
            ok = entry["auth_type"] == 2 and entry["digest"] == entry["expected"]
            peer.reply(sequence, message, u32(0 if ok else 4))
        elif message == 0x100:  # CONFIG_GET_HOST_INFO: host name, OS type, OS version, host id (with control bytes)
            peer.reply(sequence, message, u32(0) + xdr_string("peerhost") + xdr_string("PeerOS")
                       + xdr_string("4.2\n") + xdr_string("00AB\x1b[2J"))
        elif message == 0x10A:  # CONFIG_GET_EXT_LIST: class 0x2050 versions 1 and 2
            peer.reply(sequence, message, u32(0, 1, 0x2050, 2, 1, 2))
        elif message == 0x109:  # CONFIG_SET_EXT_LIST
            peer.reply(sequence, message, u32(9 if mode == "refuse" else 0))
        elif message == 0x902:  # CONNECT_CLOSE
            return
        else:
            peer.send(1, message, sequence, 1)


def main():
    listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    listener.bind(("::", port))
    listener.listen(4)
    open(record_path + ".ready", "w").close()
    while True:
        conn, _ = listener.accept()
        try:
            serve(conn)
        except OSError:
            pass
        finally:
            conn.close()


main()
