#pragma once

// Leaves the upper halves of the vector registers clean, as code that ends its AVX use
// properly does. OpenSSL's ChaCha20-Poly1305 on an AVX-512 machine returns with them dirty,
// and SSE code without the VEX encoding that runs after it on the same thread (libsodium's
// X25519 and Ed25519, RandomX's and secp256k1's SSE paths, a Scrypt header check on the
// session thread that just opened the frame) then runs about a fifth slower until something
// clears them. Costs a few cycles; nothing where the processor has no AVX.
namespace qmar {

inline void clear_vector_upper_state() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx = __builtin_cpu_supports("avx");
  // The clobbers keep the compiler from holding a value in a vector register across it.
  if (avx)
    asm volatile("vzeroupper" ::: "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
                 "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#endif
}

}  // namespace qmar
