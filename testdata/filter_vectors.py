#!/usr/bin/env python3
"""Independent expected values for the compact-filter tests: SipHash-2-4 written from its paper
(checked against the paper's vector), the BIP 158 hash-to-range and Golomb-Rice coding."""
import hashlib
import struct

MASK = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def siphash24(k0, k1, msg):
    v0, v1, v2, v3 = k0 ^ 0x736f6d6570736575, k1 ^ 0x646f72616e646f6d, k0 ^ 0x6c7967656e657261, k1 ^ 0x7465646279746573

    def rnd():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & MASK; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
        v2 = (v2 + v3) & MASK; v3 = rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & MASK; v3 = rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & MASK; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)

    b = (len(msg) & 0xff) << 56
    full = len(msg) // 8 * 8
    for i in range(0, full, 8):
        m = struct.unpack('<Q', msg[i:i + 8])[0]
        v3 ^= m; rnd(); rnd(); v0 ^= m
    tail = msg[full:]
    for i, c in enumerate(tail):
        b |= c << (8 * i)
    v3 ^= b; rnd(); rnd(); v0 ^= b
    v2 ^= 0xff
    for _ in range(4):
        rnd()
    return v0 ^ v1 ^ v2 ^ v3


# The paper's vector: key 00..0f, message 00..0e.
assert siphash24(0x0706050403020100, 0x0f0e0d0c0b0a0908, bytes(range(15))) == 0xa129ca6149be45e5


def sha(b):
    return hashlib.sha256(b).digest()


def th(tag, msg):
    t = sha(tag.encode())
    return sha(t + t + msg)


def build(parent, elements):
    elements = sorted(set(elements))
    n = len(elements)
    if n == 0:
        return 0, b''
    kh = th("QMAR/filter-key/v1", parent)
    k0, k1 = struct.unpack('<QQ', kh[:16])
    f = n * 784931
    values = sorted((siphash24(k0, k1, e) * f) >> 64 for e in elements)
    bits = []
    prev = 0
    for v in values:
        d = v - prev
        prev = v
        bits += [1] * (d >> 19) + [0] + [(d >> (18 - i)) & 1 for i in range(19)]
    while len(bits) % 8:
        bits.append(0)
    data = bytes(int(''.join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))
    return n, data


def fhash(n, data):
    return th("QMAR/filter/v1", struct.pack('<II', n, len(data)) + data)


parent = b'\x11' * 32
kh = th("QMAR/filter-key/v1", parent)
print("key", kh[:16].hex())
lock_a, lock_b = b'\xaa' * 32, b'\xbb' * 32
outpoint = b'\xcc' * 32 + struct.pack('<I', 1)
for name, elems in (("one lock", [lock_a]),
                    ("two locks and an outpoint", [lock_a, lock_b, outpoint, lock_a])):
    n, data = build(parent, elems)
    h = fhash(n, data)
    print(name, n, data.hex(), "hash", h.hex(), "root over zero", th("QMAR/filter-header/v1", h + b'\x00' * 32).hex())
print("empty hash", fhash(0, b'').hex())
print("range of lock a in one-lock filter", (siphash24(*struct.unpack('<QQ', kh[:16]), lock_a) * 784931) >> 64)
