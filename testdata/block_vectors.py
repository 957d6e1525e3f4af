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

print("== a one-coinbase block (block_commitments_test)")
# Coinbase, version 2: no inputs, one pay output of 5,000 to aa..aa, lock 1; no witnesses, so
# the full encoding is the base encoding.
coinbase = (struct.pack('<I', 2) + struct.pack('<I', 0) + struct.pack('<I', 1) + struct.pack('<Q', 5000) +
            b'\xaa' * 32 + b'\x00' + struct.pack('<I', 1))
wtxid = th("QMAR/wtxid/v1", coinbase)
zero_count = struct.pack('<I', 0)
leaves_items = [wtxid,
                th("QMAR/stake-change/v2", zero_count * 3),
                th("QMAR/ffg-attestations/v1", zero_count),
                th("QMAR/ffg-evidence/v1", zero_count),
                th("QMAR/votes/v1", zero_count)]
Lb = [leaf(x) for x in leaves_items]
root = node(node(node(Lb[0], Lb[1]), node(Lb[2], Lb[3])), Lb[4])
print("wtxid", wtxid.hex())
print("merkle root", root.hex())
filter_root = bytes.fromhex("7d44246096fac22636e38e1a33b64554a315b53f589f4451a92a49820f3df6cc")  # filter_vectors.py
hdr = (struct.pack('<I', 5) + b'\x11' * 32 + root + filter_root + b'\x00' * 64 +
       struct.pack('<Q', 1791849600) + struct.pack('<I', 0x207fffff) + b'\x00' + struct.pack('<Q', 0) +
       b'\x00' * 32)
hh = sha(sha(hdr))
print("header hash", hh.hex(), "block id", th("QMAR/block-id/v1", hh + none_digest).hex())
