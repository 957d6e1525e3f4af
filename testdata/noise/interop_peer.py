#!/usr/bin/python3
# A peer of the encrypted transport built on dissononce (Debian's python3-dissononce), an
# independent implementation of the Noise framework, for the interop test in
# transport/tests/interop_test.cpp. It speaks the node's framing: u16 big-endian lengths
# before the handshake messages and before every transport frame.
#
#   interop_peer.py listen MAGIC        binds 127.0.0.1:0, prints "port N", answers one dialler
#   interop_peer.py dial MAGIC PORT     dials 127.0.0.1:PORT
#
# MAGIC is the network magic as 8 hex digits of its u32 value. After the handshake it prints
# "static", "remote" and "hash" lines (hex), then serves one request: a u32 little-endian
# length and that many bytes, answered with their SHA-256 and 100,000 bytes of pattern.
# A failed handshake prints "failed" and exits with status 3.
import hashlib
import socket
import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

MAX_PLAIN = 65519


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError("stream ended")
        out += chunk
    return out


def send_msg(sock, data):
    sock.sendall(struct.pack(">H", len(data)) + data)


def recv_msg(sock):
    (n,) = struct.unpack(">H", recv_exact(sock, 2))
    return recv_exact(sock, n)


class Stream:
    def __init__(self, sock, send, recv):
        self.sock, self.send_cs, self.recv_cs, self.buf = sock, send, recv, b""

    def write(self, data):
        for i in range(0, len(data), MAX_PLAIN):
            send_msg(self.sock, self.send_cs.encrypt_with_ad(b"", data[i:i + MAX_PLAIN]))

    def read(self, n):
        while len(self.buf) < n:
            self.buf += self.recv_cs.decrypt_with_ad(b"", recv_msg(self.sock))
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


def main():
    role, magic = sys.argv[1], int(sys.argv[2], 16)
    prologue = b"QMAR/p2p/noise/v1" + struct.pack("<II", magic, 29)
    dh = X25519DH()
    static = dh.generate_keypair()
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    if role == "listen":
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        server.settimeout(20)
        say("port %d" % server.getsockname()[1])
        sock, _ = server.accept()
    else:
        sock = socket.create_connection(("127.0.0.1", int(sys.argv[3])), timeout=20)
    sock.settimeout(20)
    initiator = role == "dial"
    hs.initialize(XXHandshakePattern(), initiator, prologue, s=static)
    try:
        result = None
        for i in range(3):
            if (i % 2 == 0) == initiator:
                buf = bytearray()
                result = hs.write_message(b"", buf)
                send_msg(sock, bytes(buf))
            else:
                payload = bytearray()
                result = hs.read_message(recv_msg(sock), payload)
                assert len(payload) == 0
    except Exception:
        say("failed")
        sock.close()
        sys.exit(3)
    first, second = result
    send, recv = (first, second) if initiator else (second, first)
    say("static " + static.public.data.hex())
    say("remote " + hs.rs.data.hex())
    say("hash " + hs.symmetricstate.get_handshake_hash().hex())
    stream = Stream(sock, send, recv)
    (n,) = struct.unpack("<I", stream.read(4))
    request = stream.read(n)
    stream.write(hashlib.sha256(request).digest() + bytes(i % 251 for i in range(100000)))
    sock.close()
    say("done")


if __name__ == "__main__":
    main()
