#!/usr/bin/env python3
"""Writes the Ed25519 edge vectors of ed25519_strict_test.cpp.

An independent, slow, pure-Python Ed25519 (RFC 8032 arithmetic) builds signatures that
satisfy the verification equation exactly while breaking one of the strict rules: a
scalar half at or above the group order, a small-order key or R, non-canonical
encodings, and keys or R with a small-order component (which the rule accepts).
Run: python3 wire/tests/ed25519_edge_vectors.py
"""
import hashlib

p = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
d = -121665 * pow(121666, p - 2, p) % p
SQRT_M1 = pow(2, (p - 1) // 4, p)


def inv(x):
    return pow(x, p - 2, p)


def add(P, Q):
    x1, y1, z1, t1 = P
    x2, y2, z2, t2 = Q
    a = (y1 - x1) * (y2 - x2) % p
    b = (y1 + x1) * (y2 + x2) % p
    c = 2 * t1 * t2 * d % p
    dd = 2 * z1 * z2 % p
    e, f, g, h = b - a, dd - c, dd + c, b + a
    return (e * f % p, g * h % p, f * g % p, e * h % p)


def neg(P):
    x, y, z, t = P
    return (-x % p, y, z, -t % p)


def mul(k, P):
    Q = (0, 1, 1, 0)
    while k > 0:
        if k & 1:
            Q = add(Q, P)
        P = add(P, P)
        k >>= 1
    return Q


def recover_x(y, sign):
    if y >= p:
        return None
    x2 = (y * y - 1) * inv(d * y * y + 1) % p
    if x2 == 0:
        return None if sign else 0
    x = pow(x2, (p + 3) // 8, p)
    if (x * x - x2) % p != 0:
        x = x * SQRT_M1 % p
    if (x * x - x2) % p != 0:
        return None
    if (x & 1) != sign:
        x = p - x
    return x


def point(x, y):
    return (x % p, y % p, 1, x * y % p)


def encode(P):
    x, y, z, _ = P
    zi = inv(z)
    x, y = x * zi % p, y * zi % p
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


def decode_lenient(b):
    """Reduces y modulo p, as a non-canonical encoding would be read by a lax decoder."""
    v = int.from_bytes(b, "little")
    y, sign = (v & ((1 << 255) - 1)) % p, v >> 255
    x = recover_x(y, sign)
    if x is None and y in (1, p - 1) and sign:
        x = 0
    return None if x is None else point(x, y)


def equal(P, Q):
    return encode(P) == encode(Q)


gy = 4 * inv(5) % p
B = point(recover_x(gy, 0), gy)


def h_int(*parts):
    return int.from_bytes(hashlib.sha512(b"".join(parts)).digest(), "little")


def keypair(seed):
    h = hashlib.sha512(seed).digest()
    a = int.from_bytes(h[:32], "little")
    a &= (1 << 254) - 8
    a |= 1 << 254
    return a, h[32:], encode(mul(a, B))


def sign(seed, msg):
    a, prefix, A = keypair(seed)
    r = h_int(prefix, msg) % L
    R = encode(mul(r, B))
    k = h_int(R, A, msg) % L
    return A, R + ((r + k * a) % L).to_bytes(32, "little")


def exact_ok(A_bytes, msg, sig):
    """The plain verification equation R == [s]B - [k]A, on lenient decoding."""
    A = decode_lenient(A_bytes)
    R = decode_lenient(sig[:32])
    if A is None or R is None:
        return False
    s = int.from_bytes(sig[32:], "little")
    k = h_int(sig[:32], A_bytes, msg) % L
    return equal(R, add(mul(s, B), neg(mul(k, A))))


# The eight points of order dividing 8, as multiples of one point of order 8.
y8 = 0x7A03AC9277FDC74EC6CC392CFA53202A0F67100D760B3CBA4FD84D3D706A17C7 % p
T8 = point(recover_x(y8, 0), y8)
assert equal(mul(8, T8), (0, 1, 1, 0)) and not equal(mul(4, T8), (0, 1, 1, 0))
small = [mul(j, T8) for j in range(8)]

out = []


def row(name, A, msg, sig, note):
    out.append((name, A.hex(), msg.hex(), sig.hex(), note))


seed = hashlib.sha256(b"edge vector key").digest()
msg = b"edge vector message"
A, sig = sign(seed, msg)
a = keypair(seed)[0]
assert exact_ok(A, msg, sig)
row("valid", A, msg, sig, "an ordinary signature")

s = int.from_bytes(sig[32:], "little")
row("s_plus_l", A, msg, sig[:32] + (s + L).to_bytes(32, "little"), "s + L: non-canonical scalar")
row("s_equal_l", A, msg, sig[:32] + L.to_bytes(32, "little"), "s = L")
row("s_top_bits", A, msg, sig[:63] + bytes([sig[63] | 0xE0]), "high bits set in s")

# Small-order keys with signatures that satisfy even the exact equation: R = [r]B, s = r,
# searching for a message whose k makes [k]A the identity.
for j in range(8):
    T = small[j]
    Tb = encode(T)
    r = 12345 + j
    R = encode(mul(r, B))
    n = 0
    while True:
        m = b"small-order key %d/%d" % (j, n)
        k = h_int(R, Tb, m) % L
        if equal(mul(k, T), (0, 1, 1, 0)):
            break
        n += 1
    sg = R + r.to_bytes(32, "little")
    assert exact_ok(Tb, m, sg)
    row("small_key_%d" % j, Tb, m, sg, "small-order key, exact equation holds")

# Non-canonical encodings of small-order keys: y = p (0) and y = p + 1 (1), and x = 0 with
# the sign bit set.
for name, enc in [("key_y_p", p), ("key_y_p_plus_1", p + 1), ("key_one_negative_zero", 1 | (1 << 255))]:
    Ab = enc.to_bytes(32, "little")
    r = 777
    R = encode(mul(r, B))
    m = b"non-canonical small key"
    sg = R + r.to_bytes(32, "little")
    assert exact_ok(Ab, m, sg)
    row(name, Ab, m, sg, "non-canonical encoding of a small-order key, exact equation holds")

# Small-order R: with A = [a]B + T (a key with a small-order component) and s = k*a, the
# equation gives R = -[k]T; search for a message where R is the chosen small-order point.
for j in range(8):
    Tk = small[1]
    Ap = add(mul(a, B), Tk)
    Ab = encode(Ap)
    Rb = encode(small[j])
    n = 0
    while True:
        m = b"small-order R %d/%d" % (j, n)
        k = h_int(Rb, Ab, m) % L
        if equal(neg(mul(k, Tk)), small[j]):
            break
        n += 1
    sg = Rb + (k * a % L).to_bytes(32, "little")
    assert exact_ok(Ab, m, sg)
    row("small_r_%d" % j, Ab, m, sg, "small-order R, exact equation holds")

# Non-canonical R for the identity (y = p + 1) with an ordinary key: s = k*a gives R = 0.
Rb = (p + 1).to_bytes(32, "little")
m = b"non-canonical identity R"
k = h_int(Rb, A, m) % L
sg = Rb + (k * a % L).to_bytes(32, "little")
assert exact_ok(A, m, sg)
row("r_identity_y_p_plus_1", A, m, sg, "non-canonical small-order R, exact equation holds")

# Keys with y >= p that name points of large order: they do not decode.
for y in range(2, 19):
    for sign_bit in (0, 1):
        if recover_x(y, sign_bit) is None:
            continue
        P = point(recover_x(y, sign_bit), y)
        if equal(mul(8, P), (0, 1, 1, 0)):
            continue
        Ab = ((y + p) | (sign_bit << 255)).to_bytes(32, "little")
        row("key_noncanonical_y%d_s%d" % (y, sign_bit), Ab, msg, sig, "y >= p, large-order point")
        break
    if len([r for r in out if r[0].startswith("key_noncanonical")]) >= 2:
        break

# A key whose y has no x on the curve.
for y in range(2, 100):
    if recover_x(y, 0) is None:
        row("key_off_curve_y%d" % y, y.to_bytes(32, "little"), msg, sig, "no point with this y")
        break

# Keys and R with a small-order component (mixed order): accepted when the exact equation
# holds.
for j in (1, 2, 4):
    Ap = add(mul(a, B), small[j])
    Ab = encode(Ap)
    r = 4242 + j
    n = 0
    while True:
        m = b"mixed-order key %d/%d" % (j, n)
        R = encode(mul(r, B))
        k = h_int(R, Ab, m) % L
        if equal(mul(k, small[j]), (0, 1, 1, 0)):
            break
        n += 1
    sg = R + ((r + k * a) % L).to_bytes(32, "little")
    assert exact_ok(Ab, m, sg)
    row("mixed_key_%d" % j, Ab, m, sg, "key with a small-order component, exact equation holds")

# R with a small-order component: with A = [a]B + T' and s = r + k*a the equation gives
# R = [r]B - [k]T', so search for a message where that is the chosen R.
Tk = small[1]
Ab = encode(add(mul(a, B), Tk))
r = 999
for j in (1, 3):
    n = 0
    while True:
        m = b"mixed-order R %d/%d" % (j, n)
        Rp = add(mul(r, B), small[j])
        Rb = encode(Rp)
        k = h_int(Rb, Ab, m) % L
        if equal(neg(mul(k, Tk)), small[j]):
            break
        n += 1
    sg = Rb + ((r + k * a) % L).to_bytes(32, "little")
    assert exact_ok(Ab, m, sg)
    row("mixed_r_%d" % j, Ab, m, sg, "R with a small-order component, exact equation holds")

# Cofactored equation only: small-order component in R that the exact equation does not
# cancel.
R = encode(add(mul(r, B), small[2]))
m = b"cofactored only"
k = h_int(R, A, m) % L
sg = R + ((r + k * a) % L).to_bytes(32, "little")
assert not exact_ok(A, m, sg)
row("cofactored_only", A, m, sg, "holds only with the cofactor")

# An owner proof whose key is a point of order 8 and whose signature satisfies the
# verification equation, even without the cofactor: the session value is searched so
# that [k]A is the identity.
T = small[1]
Tb = encode(T)
salt = bytes([0x11]) * 32
r = 31337
R = encode(mul(r, B))
n = 0
while True:
    session = hashlib.sha256(b"session %d" % n).digest()
    m = b"QMAR/chat-relay-open/v1" + salt + session + Tb
    if equal(mul(h_int(R, Tb, m) % L, T), (0, 1, 1, 0)):
        break
    n += 1
sg = R + r.to_bytes(32, "little")
assert exact_ok(Tb, m, sg)
row("owner_proof_small_key", Tb, m, sg, "salt 11..11, session " + session.hex())

for name, A_hex, m_hex, s_hex, note in out:
    print('    {"%s",\n     "%s",\n     "%s",\n     "%s"},  // %s' % (name, A_hex, m_hex, s_hex, note))
