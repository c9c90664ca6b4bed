// The hybrid ML-KEM-768 + X25519 KEM: key expansion from a 32-byte seed,
// encapsulation and decapsulation with the SHA3-256 combiner, and the
// wrapping of an age file key with HPKE around it.
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/ct.h"
#include "runtime/runtime.h"

namespace {

constexpr size_t EK = 1184, CTM = 1088;

// The combiner's domain label, the text \.//^\ (backslash, dot, two
// slashes, caret, backslash).
const uint8_t label[6] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};
const char ageinfo[] = "age-encryption.org/mlkem768x25519";

// The HPKE key schedule context of age's info: public, the same for every
// file, computed once (the language guards the first call).
const uint8_t *agecontext()
{
    struct bytes65 {
        uint8_t b[65];
    };
    static const bytes65 c = [] {
        bytes65 r;
        hpkecontext(r.b, ageinfo, sizeof ageinfo - 1);
        return r;
    }();
    return c.b;
}

// ss = SHA3-256(ss_M || ss_X || ct_X || pk_X || label).
void combine(uint8_t ss[32], const uint8_t ssm[32], const uint8_t ssx[32], const uint8_t ctx[32],
             const uint8_t pkx[32])
{
    keccakctx h;
    sha3_256init(&h);
    keccakabsorb(&h, ssm, 32);
    keccakabsorb(&h, ssx, 32);
    keccakabsorb(&h, ctx, 32);
    keccakabsorb(&h, pkx, 32);
    keccakabsorb(&h, label, sizeof label);
    keccakfinal(&h);
    keccaksqueeze(&h, ss, 32);
    wipe(&h, sizeof h);
}

}  // namespace

void pqexpand(pqidentity *id, const uint8_t seed[32])
{
    uint8_t e[96];  // d || z || sk_X
    shake256(e, sizeof e, seed, 32);
    memmove(id->seed, seed, 32);
    mlkem768keygen(id->recipient, id->dk, e, e + 32);
    memcpy(id->skx, e + 64, 32);
    x25519pub(id->recipient + EK, id->skx);
    wipe(e, sizeof e);
}

// Copies n bytes of src to dst where mask is 0xff, zeros where it is 0.
static void maskcopy(uint8_t *dst, const uint8_t *src, size_t n, uint8_t mask)
{
    for (size_t i = 0; i < n; i++)
        dst[i] = src[i] & mask;
}

int pqencapsseeded(uint8_t ss[32], uint8_t enc[1120], const uint8_t recipient[1216],
                   const uint8_t rand[64])
{
    const uint8_t *pkx = recipient + EK;
    if (mlkem768checkek(recipient, EK) != 0) {
        memset(ss, 0, 32);
        memset(enc, 0, CTM + 32);
        return -1;
    }
    uint8_t ssm[32], ssx[32], ctx[32], ssout[32], encout[CTM + 32];
    // The clamped ephemeral scalar is a multiple of the cofactor, so an
    // all-zero X25519 result depends on pk_X alone (a small-order point).
    // The outcome is still computed from the secret scalar, so it takes a
    // mask rather than a branch: every step runs either way, and the
    // results are copied out under the mask.
    int nonzero = x25519pub(ctx, rand + 32) != 0;
    nonzero &= x25519(ssx, rand + 32, pkx) != 0;
    mlkem768encaps(ssm, encout, recipient, EK, rand);
    memcpy(encout + CTM, ctx, 32);
    combine(ssout, ssm, ssx, ctx, pkx);
    uint8_t ok = ct_nonzeromask((uint32_t)nonzero);
    maskcopy(ss, ssout, 32, ok);
    maskcopy(enc, encout, sizeof encout, ok);
    wipe(ssm, sizeof ssm);
    wipe(ssx, sizeof ssx);
    wipe(ssout, sizeof ssout);
    return (int)(ok & 1) - 1;
}

int pqencaps(uint8_t ss[32], uint8_t enc[1120], const uint8_t recipient[1216])
{
    uint8_t rand[64];
    if (!randombuf(rand, sizeof rand))
        return 1;
    int r = pqencapsseeded(ss, enc, recipient, rand);
    wipe(rand, sizeof rand);
    return r;
}

int pqdecaps(uint8_t ss[32], const uint8_t enc[1120], const pqidentity *id)
{
    uint8_t ssm[32], ssx[32];
    mlkem768decaps(ssm, id->dk, enc, CTM);
    int nonzero = x25519(ssx, id->skx, enc + CTM);
    combine(ss, ssm, ssx, enc + CTM, id->recipient + EK);
    // Zero ss on a zero share through a mask: the outcome is the result,
    // the secret itself never meets a branch.
    uint8_t ok = ct_nonzeromask((uint32_t)nonzero);
    for (int i = 0; i < 32; i++)
        ss[i] &= ok;
    wipe(ssm, sizeof ssm);
    wipe(ssx, sizeof ssx);
    return (int)(ok & 1) - 1;
}

int pqwrapseeded(uint8_t enc[1120], uint8_t body[32], const uint8_t recipient[1216],
                 const uint8_t filekey[16], const uint8_t rand[64])
{
    uint8_t ss[32], sealed[32];
    hpkectx h;
    // Sealed whatever the outcome, which comes from the secret randomness
    // (see pqencapsseeded), and copied out under its mask.
    int r = pqencapsseeded(ss, enc, recipient, rand);
    hpkesetupcontext(&h, ss, agecontext());
    hpkeseal(&h, 0, sealed, nullptr, 0, filekey, 16);
    maskcopy(body, sealed, sizeof sealed, ct_nonzeromask((uint32_t)(r + 1)));
    wipe(ss, sizeof ss);
    wipe(&h, sizeof h);
    return r;
}

int pqwrap(uint8_t enc[1120], uint8_t body[32], const uint8_t recipient[1216],
           const uint8_t filekey[16])
{
    uint8_t rand[64];
    if (!randombuf(rand, sizeof rand))
        return 1;
    int r = pqwrapseeded(enc, body, recipient, filekey, rand);
    wipe(rand, sizeof rand);
    return r;
}

int pqunwrap(uint8_t filekey[16], const uint8_t enc[1120], const uint8_t body[32],
             const pqidentity *id)
{
    uint8_t ss[32];
    hpkectx h;
    int r = -1;
    // Both branches are on outcomes the result reports: whether the share
    // was of small order, and whether the body authenticated.
    if (pqdecaps(ss, enc, id) == 0) {
        hpkesetupcontext(&h, ss, agecontext());
        r = hpkeopen(&h, 0, filekey, nullptr, 0, body, 32) == 0 ? 0 : 1;
    }
    wipe(ss, sizeof ss);
    wipe(&h, sizeof h);
    return r;
}
