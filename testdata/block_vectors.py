#!/usr/bin/env python3
"""Independent expected values for the block, merkle and chunked-list tests (hashlib only)."""
import hashlib
import struct


def sha(b):
    return hashlib.sha256(b).digest()


def th(tag, msg):
    t = sha(tag.encode())
    return sha(t + t + msg)


def header(version):
    return (struct.pack('<I', version) + b'\x11' * 32 + b'\x22' * 32 + b'\x33' * 32 +
            b'\x44' * 32 + b'\x00' * 32 + struct.pack('<Q', 0x0102030405060708) +
            struct.pack('<I', 0x207fffff) + bytes([2]) + struct.pack('<Q', 0x1122334455667788) +
            b'\x55' * 32)


def leaf(x):
    return th("QMAR/merkle/leaf", x)


def node(a, b):
    return th("QMAR/merkle/node", a + b)


print("== headers (block_header_test)")
none_digest = sha(b'\x00')
print("none digest", none_digest.hex())
for v in (0x4, 0x10004, 0x105):
    hh = sha(sha(header(v)))
    bid = hh if (v & 0xff) <= 4 else th("QMAR/block-id/v1", hh + none_digest)
    print(hex(v), hh.hex(), bid.hex())

print("== merkle (merkle_test): items i*32 bytes of value i, i = 1..")
items = [bytes([i]) * 32 for i in range(1, 8)]
L = [leaf(x) for x in items]
print("leaves", [x.hex() for x in L[:5]])
print("root1", L[0].hex())
print("root2", node(L[0], L[1]).hex())
print("root3", node(node(L[0], L[1]), L[2]).hex())
n01, n23, n45 = node(L[0], L[1]), node(L[2], L[3]), node(L[4], L[5])
print("root5", node(node(n01, n23), L[4]).hex())
print("root7", node(node(n01, n23), node(n45, L[6])).hex())
print("n01", n01.hex())
print("n23", n23.hex())
print("n45", n45.hex())
print("n0123", node(n01, n23).hex())

print("== chunked lists (chunked_list_test): item i is u32 LE i")
def chunk_roots(count):
    roots = []
    for start in range(0, count, 1024):
        data = b''.join(struct.pack('<I', i) for i in range(start, min(count, start + 1024)))
        roots.append(th("QMAR/stake-rest-chunk/v1", data))
    return roots
for count in (0, 1, 1024, 1025):
    roots = chunk_roots(count)
    root = th("QMAR/stake-rest/v2", struct.pack('<I', count) + b''.join(roots))
    print(count, [r.hex() for r in roots], root.hex())
