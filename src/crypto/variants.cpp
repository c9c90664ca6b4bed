// The variant sets and the one the library uses, chosen while it is loaded.
#include <cstdlib>
#include <cstring>

#include "crypto/variants.h"

namespace {

// Constant-initialised: there before any initialiser runs.
const cryptovariant portable = {"portable",    chacha20blocks, poly1305blocks, x25519scalarmult,
                                keccakf1600x4, mlkemntt,       mlkeminvntt,    nullptr};

struct cpusets {
    cryptovariant avx2;
    cryptovariant avx512;
    cryptovariant neon;
};

// The vector sets as this CPU has them (null functions where it lacks the
// instruction set). The first call builds them, under the guard the
// language puts on a local static, so a static initialiser elsewhere that
// runs before this file's own initialisers still gets the right answer;
// the initialiser of `active` below makes that first call while the
// library is loaded.
const cpusets &sets()
{
    static const cpusets c = [] {
        x25519fn x = x25519scalarmult_mulx();
        if (!x)
            x = x25519scalarmult;
        keccakx4fn k = keccakf1600x4_avx2();
        mlkempolyfn n = mlkemntt_avx2(), in = mlkeminvntt_avx2();
        // NEON has ChaCha20 and Poly1305 only; the rest stays portable.
        cpusets s = {{"avx2", chacha20blocks_avx2(), poly1305blocks_avx2(), x, k, n, in,
                      chachapoly_avx2()},
                     {"avx512", chacha20blocks_avx512(), poly1305blocks_ifma(), x, k, n, in,
                      nullptr},
                     {"neon", chacha20blocks_neon(), poly1305blocks_neon(), x25519scalarmult,
                      keccakf1600x4, mlkemntt, mlkeminvntt, nullptr}};
        if (!s.avx512.poly1305)
            s.avx512.poly1305 = s.avx2.poly1305;
        return s;
    }();
    return c;
}

const cryptovariant *choose()
{
    const char *want = getenv("TARNWELL_SIMD");
    const cryptovariant *v = want != nullptr ? cryptovariant_named(want) : nullptr;
    if (v == nullptr)
        v = cryptovariant_named("avx512");
    if (v == nullptr)
        v = cryptovariant_named("avx2");
    if (v == nullptr)
        v = cryptovariant_named("neon");
    return v != nullptr ? v : &portable;
}

// Set once, by a static initialiser that runs on the loading thread before
// any caller can reach the library's functions, and only read afterwards.
const cryptovariant *const active = choose();

}  // namespace

const cryptovariant *cryptovariant_named(const char *name)
{
    const cryptovariant *v = nullptr;
    if (strcmp(name, "portable") == 0)
        return &portable;
    if (strcmp(name, "avx2") == 0)
        v = &sets().avx2;
    else if (strcmp(name, "avx512") == 0)
        v = &sets().avx512;
    else if (strcmp(name, "neon") == 0)
        v = &sets().neon;
    return v != nullptr && v->chacha20 != nullptr && v->poly1305 != nullptr &&
                   v->keccakx4 != nullptr && v->mlkemntt != nullptr && v->mlkeminvntt != nullptr
               ? v
               : nullptr;
}

// A caller in another file's static initialiser may come before `active`
// is set; it gets the same choice, made afresh.
const cryptovariant *cryptovariant_active() { return active != nullptr ? active : choose(); }
