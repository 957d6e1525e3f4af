#!/usr/bin/python3
"""Writes the helper-node key files the wallet-core tests open, as the key tool would, with
libraries that share no code with the node: python3-argon2's low-level API (Argon2id,
version 0x13, with the file's lanes), python3-cryptography (HKDF-SHA256 and the secp256k1
public key) and python3-nacl (XChaCha20-Poly1305 IETF).

  testdata/node_key/make_files.py      rewrites the files and files.json beside it

Salts and nonces are fresh on every run; the tests read the expected public keys from
files.json, so a rewrite needs no change to the tests.
"""

import json
import os
import struct

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt

INFO = b"QMAR/service-key/v1"
HERE = os.path.dirname(os.path.abspath(__file__))


def public_key_hex(secret: bytes) -> str:
    key = ec.derive_private_key(int.from_bytes(secret, "big"), ec.SECP256K1())
    return key.public_key().public_bytes(serialization.Encoding.X962,
                                         serialization.PublicFormat.CompressedPoint).hex()


def encrypted_file(secret: bytes, network: str, password: str, memory: int, passes: int, lanes: int) -> bytes:
    salt = os.urandom(16)
    name = network.encode()
    header = b"QMAR-SK" + bytes([1, len(name)]) + name + struct.pack("<III", memory, passes, lanes) + salt
    stretched = hash_secret_raw(password.encode("utf-8"), salt, time_cost=passes, memory_cost=memory,
                                parallelism=lanes, hash_len=32, type=Type.ID, version=19)
    file_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=INFO).derive(stretched)
    nonce = os.urandom(24)
    sealed = crypto_aead_xchacha20poly1305_ietf_encrypt(secret, INFO + b"|" + header, nonce, file_key)
    return header + bytes([1]) + nonce + sealed


def main():
    cases = [
        # name, network, password, memory KiB, passes, lanes
        ("regtest-four-lanes.key", "regtest", "correct horse battery staple", 64, 2, 4),
        ("testnet-one-lane.key", "testnet", "p\u00e4ssw\u00f6rd \u2603", 32, 1, 1),
        ("mainnet-sixteen-lanes.key", "mainnet", "mainnet password", 128, 3, 16),
        ("regtest-empty-password.key", "regtest", "", 8, 1, 1),
    ]
    manifest = {"encrypted": [], "plain": []}
    for name, network, password, memory, passes, lanes in cases:
        secret = os.urandom(32)
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(encrypted_file(secret, network, password, memory, passes, lanes))
        manifest["encrypted"].append({"file": name, "network": network, "password": password,
                                      "public_key": public_key_hex(secret)})
    secret = os.urandom(32)
    with open(os.path.join(HERE, "plain-crlf.key"), "wb") as f:
        f.write(secret.hex().upper().encode() + b"\r\n")
    manifest["plain"].append({"file": "plain-crlf.key", "public_key": public_key_hex(secret)})
    with open(os.path.join(HERE, "files.json"), "w") as f:
        json.dump(manifest, f, indent=2, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
