// The X25519 Montgomery ladder (RFC 7748 section 5) over any field
// representation, shared by the portable code (x25519.cpp) and the
// MULX/ADX variant (x25519_mulx.cpp). F supplies the element type fe and
// the operations, each constant time:
//   frombytes, tobytes (canonical), one, zero, copy, add, sub, mul, sq,
//   mul121666 (times (A + 2) / 4), cswap (exchange when swap is 1),
// with the bounds its own file states: the ladder never adds more than two
// results of mul, sq or mul121666 before the next multiplication.
#ifndef TARNWELL_CRYPTO_X25519LADDER_H
#define TARNWELL_CRYPTO_X25519LADDER_H

#include <cstdint>

#include "runtime/runtime.h"

// out = z^(p - 2) = 1/z (and 0 for z = 0) by a fixed addition chain of
// 254 squarings and 11 multiplications; nothing depends on the value.
// p - 2 = 2^255 - 21 = (2^250 - 1) 2^5 + 11.
template <class F> void x25519invert(typename F::fe out, const typename F::fe z)
{
    typedef typename F::fe fe;
    struct {
        fe z2, z9, z11, e5, e10, e20, e50, e100, t;
    } v;
    auto sqn = [](fe h, const fe f, int n) {
        F::sq(h, f);
        for (int i = 1; i < n; i++)
            F::sq(h, h);
    };
    F::sq(v.z2, z);             // z^2
    sqn(v.t, v.z2, 2);          // z^8
    F::mul(v.z9, v.t, z);       // z^9
    F::mul(v.z11, v.z9, v.z2);  // z^11
    F::sq(v.t, v.z11);          // z^22
    F::mul(v.e5, v.t, v.z9);    // z^(2^5 - 1)
    sqn(v.t, v.e5, 5);
    F::mul(v.e10, v.t, v.e5);   // z^(2^10 - 1)
    sqn(v.t, v.e10, 10);
    F::mul(v.e20, v.t, v.e10);  // z^(2^20 - 1)
    sqn(v.t, v.e20, 20);
    F::mul(v.t, v.t, v.e20);    // z^(2^40 - 1)
    sqn(v.t, v.t, 10);
    F::mul(v.e50, v.t, v.e10);  // z^(2^50 - 1)
    sqn(v.t, v.e50, 50);
    F::mul(v.e100, v.t, v.e50); // z^(2^100 - 1)
    sqn(v.t, v.e100, 100);
    F::mul(v.t, v.t, v.e100);   // z^(2^200 - 1)
    sqn(v.t, v.t, 50);
    F::mul(v.t, v.t, v.e50);    // z^(2^250 - 1)
    sqn(v.t, v.t, 5);           // z^(2^255 - 32)
    F::mul(out, v.t, v.z11);    // z^(2^255 - 21)
    wipe(&v, sizeof v);
}

// out = X25519(scalar, point); returns the OR of the output bytes.
template <class F> int x25519ladder(uint8_t out[32], const uint8_t scalar[32],
                                    const uint8_t point[32])
{
    typedef typename F::fe fe;
    // Everything the ladder touches, in one record so that one wipe
    // clears it.
    struct {
        uint8_t k[32];  // clamped scalar
        fe x1, x2, z2, x3, z3;
        fe a, b, c, d, aa, bb, e, da, cb;
    } l;
    // Both inputs are fully consumed before out is written: out may alias
    // either of them.
    trim_scalar(l.k, scalar);
    F::frombytes(l.x1, point);

    // (x2 : z2) = (1 : 0), (x3 : z3) = (u : 1); the two points always
    // differ by the input point. The pair is swapped only when the scalar
    // bit differs from the previous one.
    F::one(l.x2);
    F::zero(l.z2);
    F::copy(l.x3, l.x1);
    F::one(l.z3);
    uint32_t swap = 0;
    for (int t = 254; t >= 0; t--) {
        uint32_t bit = (l.k[t >> 3] >> (t & 7)) & 1;
        swap ^= bit;
        F::cswap(l.x2, l.x3, swap);
        F::cswap(l.z2, l.z3, swap);
        swap = bit;

        F::add(l.a, l.x2, l.z2);
        F::sub(l.b, l.x2, l.z2);
        F::add(l.c, l.x3, l.z3);
        F::sub(l.d, l.x3, l.z3);
        F::sq(l.aa, l.a);
        F::sq(l.bb, l.b);
        F::mul(l.da, l.d, l.a);
        F::mul(l.cb, l.c, l.b);
        F::sub(l.e, l.aa, l.bb);
        F::add(l.x3, l.da, l.cb);
        F::sq(l.x3, l.x3);             // (DA + CB)^2
        F::sub(l.z3, l.da, l.cb);
        F::sq(l.z3, l.z3);
        F::mul(l.z3, l.z3, l.x1);      // x1 (DA - CB)^2
        F::mul(l.x2, l.aa, l.bb);      // AA BB
        F::mul121666(l.z2, l.e);
        F::add(l.z2, l.z2, l.bb);
        F::mul(l.z2, l.z2, l.e);       // E (BB + 121666 E) = E (AA + 121665 E)
    }
    F::cswap(l.x2, l.x3, swap);
    F::cswap(l.z2, l.z3, swap);

    // u = x2 / z2; z2 = 0 (a zero or small-order point) gives 0.
    x25519invert<F>(l.z2, l.z2);
    F::mul(l.x2, l.x2, l.z2);
    F::tobytes(out, l.x2);
    wipe(&l, sizeof l);

    // OR of all bytes, no early exit: 0 exactly for the all-zero output.
    uint8_t r = 0;
    for (int i = 0; i < 32; i++)
        r |= out[i];
    return r;
}

#endif
