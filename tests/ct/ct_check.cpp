// Constant-time check, under valgrind memcheck or built with clang's
// MemorySanitizer.
//
// Secrets are marked undefined (memcheck's client requests) or poisoned
// (MemorySanitizer's interface); the checker then reports every conditional
// branch and every address computed from them. Results that the protocol
// makes public (the outcome of a tag check, whether an X25519 output is
// zero, ciphertexts and tags once written) are marked defined again before
// the program looks at them, so any report left points into the primitive.
//
// The two checkers see different things. Memcheck runs the machine code the
// library ships, but valgrind 3.19 cannot execute AVX-512 and hides it from
// CPUID, so under it the library takes its AVX2 or portable code.
// MemorySanitizer instruments the program when clang compiles it and runs
// natively, so it covers the AVX-512 and IFMA code as well where the CPU
// has it; it tracks poison through the vector instructions (the leaky
// controls show it), but it sees clang's code, not GCC's. The AVX-512 and
// IFMA bodies also come built against scalar stand-ins for their
// intrinsics (tests/emu), which memcheck runs on any CPU: the *-emulated
// cases. Each run names the kernels it checked; tests/ct/run.sh fails when
// one of the library's kernels (--kernels) was checked by none. The NEON
// kernels of the arm64 build are out of reach of both checkers here (they
// run the host's code only; the arm64 build runs under qemu's user mode):
// they keep the portable code's data flow, without a branch or an index on
// secret data, which rests on review, and their results are cross-checked
// byte for byte against the portable code under qemu (make arm64). run.sh
// names them (--elsewhere) on a NOTE line.
//
// Usage: ct_check [case...]   (no case: every case but the controls)
//        ct_check --kernels   (the library's kernels on this architecture)
//        ct_check --elsewhere (those of arm64 on other architectures)
//   valgrind --error-exitcode=1 ct_check            must report nothing;
//   valgrind --error-exitcode=1 ct_check leaky-branch  (and leaky-index,
//   leaky-reject, leaky-chacha20, leaky-poly1305) must each be flagged.
//   ct_check built with MemorySanitizer the same way, run directly. Without either the marks do nothing and the
//   program only checks that the primitives give the right results.
//
// Under MemorySanitizer, tests/ct/run.sh runs seal and verify16 only: open
// makes a branch the protocol allows (on the tag outcome), which memcheck
// is told about in tests/ct/ct.supp and MemorySanitizer cannot be, and
// does nothing on secrets that seal and verify16 do not. The other cases
// are scalar code that memcheck checks as shipped.
//
// Not covered: scrypt. Its BlockMix/ROMix step indexes the large table V by
// a value read from the secret state (Integerify), as the algorithm requires
// (RFC 7914, section 5): that is what makes it memory-hard, and it cannot be
// made constant-time.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#define TW_MSAN 1
#endif
#endif
#ifdef TW_MSAN
#include <sanitizer/msan_interface.h>
#else
#include <valgrind/memcheck.h>
#endif

#include "crypto/crypto.h"
#include "crypto/variants.h"
#include "emulated.h"
#include "format/format.h"
#include "runtime/runtime.h"
#include "stream/stream.h"

namespace {

int failures = 0;

#ifdef TW_MSAN
void secret(const void *p, size_t n) { __msan_poison(p, n); }
void declassify(const void *p, size_t n) { __msan_unpoison(p, n); }
const char *checker() { return "with MemorySanitizer"; }
#else
void secret(const void *p, size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void declassify(const void *p, size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }
const char *checker() { return RUNNING_ON_VALGRIND ? "under valgrind" : "unchecked"; }
#endif

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "ct_check: wrong result: %s\n", what);
        failures++;
    }
}

void unhex(const char *hex, uint8_t *out)
{
    for (size_t i = 0; hex[2 * i]; i++) {
        unsigned v;
        sscanf(hex + 2 * i, "%2x", &v);
        out[i] = static_cast<uint8_t>(v);
    }
}

// Deterministic filler.
void fill(uint8_t *p, size_t n, uint32_t seed)
{
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        p[i] = static_cast<uint8_t>(x >> 24);
    }
}

/// Kernels ///

// Every instruction-set kernel the library has for this architecture, by
// the name tests/ct/run.sh reports, and the getter that hands it out on
// this CPU (null where the CPU lacks it). A case that runs a kernel marks
// it, natively or through the scalar-intrinsic build (tests/emu); main
// prints what ran, and run.sh fails when a kernel was checked by no run.
struct kernel {
    const char *name;
    const void *native;
    const void *emulated;
    bool ran, ranemulated;
};

kernel kernels[] = {
    {"chacha20-portable", reinterpret_cast<const void *>(chacha20blocks), nullptr, false, false},
    {"poly1305-portable", reinterpret_cast<const void *>(poly1305blocks), nullptr, false, false},
    {"x25519-portable", reinterpret_cast<const void *>(x25519scalarmult), nullptr, false, false},
    {"keccakx4-portable", reinterpret_cast<const void *>(keccakf1600x4), nullptr, false, false},
    {"mlkem-ntt-portable", reinterpret_cast<const void *>(mlkemntt), nullptr, false, false},
    {"mlkem-invntt-portable", reinterpret_cast<const void *>(mlkeminvntt), nullptr, false,
     false},
#if defined(__x86_64__)
    {"chacha20-avx2", reinterpret_cast<const void *>(chacha20blocks_avx2()), nullptr, false, false},
    {"chachapoly-avx2", reinterpret_cast<const void *>(chachapoly_avx2()), nullptr, false, false},
    {"poly1305-avx2", reinterpret_cast<const void *>(poly1305blocks_avx2()), nullptr, false, false},
    {"keccakx4-avx2", reinterpret_cast<const void *>(keccakf1600x4_avx2()), nullptr, false,
     false},
    {"mlkem-ntt-avx2", reinterpret_cast<const void *>(mlkemntt_avx2()), nullptr, false, false},
    {"mlkem-invntt-avx2", reinterpret_cast<const void *>(mlkeminvntt_avx2()), nullptr, false,
     false},
    {"x25519-mulx", reinterpret_cast<const void *>(x25519scalarmult_mulx()),
     reinterpret_cast<const void *>(x25519scalarmult_mulx_ungated()), false, false},
    {"chacha20-avx512", reinterpret_cast<const void *>(chacha20blocks_avx512()),
     reinterpret_cast<const void *>(chacha20blocks_avx512_emulated()), false, false},
    {"poly1305-ifma", reinterpret_cast<const void *>(poly1305blocks_ifma()),
     reinterpret_cast<const void *>(poly1305blocks_ifma_emulated()), false, false},
#elif defined(__aarch64__)
    {"chacha20-neon", reinterpret_cast<const void *>(chacha20blocks_neon()), nullptr, false, false},
    {"poly1305-neon", reinterpret_cast<const void *>(poly1305blocks_neon()), nullptr, false, false},
#endif
};

// The kernels of the library for arm64, which this build leaves out and no
// checker here runs (valgrind and MemorySanitizer run the host's code
// only): run.sh names them on a NOTE line with what checks them instead.
const char *const elsewhere[] = {
#if !defined(__aarch64__)
    "chacha20-neon",
    "poly1305-neon",
#endif
    nullptr,
};

void ran(const void *fn)
{
    for (kernel &k : kernels) {
        if (fn != nullptr && fn == k.native)
            k.ran = true;
        if (fn != nullptr && fn == k.emulated)
            k.ranemulated = true;
    }
}

/// X25519 ///

// Whether the host CPU has all the named flags, as /proc/cpuinfo lists
// them: valgrind hides some from CPUID but runs their instructions.
bool hostcpu(std::initializer_list<const char *> flags)
{
    FILE *f = fopen("/proc/cpuinfo", "r");
    char line[4096];
    bool found = false;
    while (f && !found && fgets(line, sizeof line, f))
        found = strncmp(line, "flags", 5) == 0;
    if (f)
        fclose(f);
    for (const char *flag : flags) {
        char word[64];
        snprintf(word, sizeof word, " %s", flag);
        const char *p = found ? strstr(line, word) : nullptr;
        if (!p || (p[strlen(word)] != ' ' && p[strlen(word)] != '\n'))
            return false;
    }
    return found;
}

// Every X25519 kernel this CPU runs, through the variant interface; the
// MULX one also where valgrind hides BMI2 and ADX from the library's check.
void case_x25519()
{
    x25519fn ungated = hostcpu({"bmi2", "adx"}) ? x25519scalarmult_mulx_ungated() : nullptr;
    for (x25519fn f : {x25519scalarmult, x25519scalarmult_mulx(), ungated}) {
        if (!f)
            continue;
        ran(reinterpret_cast<const void *>(f));
        // RFC 7748 section 5.2, first vector; scalar and point both secret.
        uint8_t scalar[32], point[32], out[32], want[32];
        unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4", scalar);
        unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c", point);
        unhex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552", want);
        secret(scalar, 32);
        secret(point, 32);
        int r = f(out, scalar, point);
        // The zero test is public (callers refuse a zero output), the
        // shared secret is compared here only to check the result.
        declassify(&r, sizeof r);
        declassify(out, 32);
        check(r != 0 && memcmp(out, want, 32) == 0, "x25519 RFC 7748 vector");

        // The OR-fold over an all-zero output: a small-order (zero) point;
        // and a point with every bit set (bit 255 ignored, above p).
        uint8_t zero[32] = {0}, ones[32];
        memset(ones, 0xff, sizeof ones);
        for (uint8_t *u : {zero, ones}) {
            secret(scalar, 32);
            secret(u, 32);
            r = f(out, scalar, u);
            declassify(&r, sizeof r);
            declassify(out, 32);
            declassify(u, 32);
            check((r == 0) == (u == zero), "x25519 result of the zero test");
        }
    }
}

void case_x25519pub()
{
    // RFC 7748 section 6.1, Alice's key pair.
    uint8_t sk[32], pk[32], want[32];
    unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a", sk);
    unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a", want);
    secret(sk, 32);
    int r = x25519pub(pk, sk);
    declassify(&r, sizeof r);
    declassify(pk, 32);
    check(r != 0 && memcmp(pk, want, 32) == 0, "x25519pub RFC 7748 key pair");
}

/// ChaCha20-Poly1305 ///

// The sets a case runs: every set this CPU (as the checker presents it)
// has, or the AVX-512 set built against scalar intrinsics, which every CPU
// runs.
#if defined(__x86_64__)
const cryptovariant emulatedset = {"avx512-emulated", chacha20blocks_avx512_emulated(),
                                   poly1305blocks_ifma_emulated(), x25519scalarmult,
                                   keccakf1600x4, mlkemntt, mlkeminvntt, nullptr};
#else
const cryptovariant emulatedset = {"portable",    chacha20blocks, poly1305blocks, x25519scalarmult,
                                   keccakf1600x4, mlkemntt,       mlkeminvntt,    nullptr};
#endif

const char *const setnames[] = {"portable", "avx2", "avx512", "neon"};

int nsets(bool emulated) { return emulated ? 1 : int(sizeof setnames / sizeof *setnames); }

const cryptovariant *set(bool emulated, int i)
{
    const cryptovariant *v = emulated ? &emulatedset : cryptovariant_named(setnames[i]);
    if (v) {
        ran(reinterpret_cast<const void *>(v->chacha20));
        ran(reinterpret_cast<const void *>(v->poly1305));
        ran(reinterpret_cast<const void *>(v->chachapoly));
    }
    return v;
}

// The lengths sealed and opened: partial blocks, the padding cases, and
// enough for every vector path (32 ChaCha20 blocks, 32 Poly1305 blocks).
const size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 128, 300, 577, 1200, 2113, 4160};
const size_t MAXLEN = 4160;

// Seals msglen secret bytes under a secret key with public associated data
// and returns the sealed message, public once written.
void sealsecret(const cryptovariant *v, size_t msglen, size_t adlen, uint8_t *sealed,
                uint8_t *msgcopy)
{
    uint8_t key[32], nonce[12], ad[32];
    static uint8_t msg[MAXLEN];
    fill(key, 32, 1);
    fill(nonce, 12, 2);
    fill(ad, sizeof ad, 3);
    fill(msg, msglen, 4);
    memcpy(msgcopy, msg, msglen);
    chacha20poly1305ctx ctx;
    secret(key, 32);
    secret(msg, msglen);
    chacha20poly1305init(&ctx, key, nonce);
    chacha20poly1305write_with(v, &ctx, sealed, ad, adlen, msg, msglen);
    declassify(sealed, msglen + 16);
    wipe(&ctx, sizeof ctx);
}

void sealsets(bool emulated)
{
    static uint8_t sealed[MAXLEN + 16], copy[MAXLEN];
    for (int i = 0; i < nsets(emulated); i++)
        if (const cryptovariant *v = set(emulated, i))
            for (size_t n : lengths)
                sealsecret(v, n, n % 2 ? 0 : 15, sealed, copy);
}

void case_seal() { sealsets(false); }
void case_seal_emulated() { sealsets(true); }

// Opens once with the right tag and once with a damaged one.
void opensets(bool emulated)
{
    static uint8_t sealed[MAXLEN + 16], copy[MAXLEN], in[MAXLEN + 16], opened[MAXLEN];
    uint8_t key[32], nonce[12], ad[32];
    fill(key, 32, 1);
    fill(nonce, 12, 2);
    fill(ad, sizeof ad, 3);
    for (int i = 0; i < nsets(emulated); i++) {
        const cryptovariant *v = set(emulated, i);
        if (!v)
            continue;
        for (size_t n : lengths) {
            size_t adlen = n % 2 ? 0 : 15;
            sealsecret(v, n, adlen, sealed, copy);
            for (int damaged = 0; damaged < 2; damaged++) {
                memcpy(in, sealed, n + 16);
                in[n + 15] ^= static_cast<uint8_t>(damaged);
                chacha20poly1305ctx ctx;
                secret(key, 32);
                chacha20poly1305init(&ctx, key, nonce);
                int r = chacha20poly1305read_with(v, &ctx, opened, ad, adlen, in, n + 16);
                // Whether the tag matched is public: it is the function's
                // outcome.
                declassify(&r, sizeof r);
                if (damaged) {
                    check(r == -1, "chacha20poly1305read refuses a damaged tag");
                } else {
                    declassify(opened, n);
                    check(r == 0 && memcmp(opened, copy, n) == 0,
                          "chacha20poly1305read opens what write sealed");
                }
                wipe(&ctx, sizeof ctx);
            }
        }
    }
}

void case_open() { opensets(false); }
void case_open_emulated() { opensets(true); }

void case_verify16()
{
    uint8_t a[16], b[16];
    for (int differ = -1; differ < 16; differ++) {
        fill(a, 16, 5);
        memcpy(b, a, 16);
        if (differ >= 0)
            b[differ] ^= 0x80;
        secret(a, 16);
        secret(b, 16);
        int r = verify16(a, b);
        declassify(&r, sizeof r);
        check(r == (differ < 0 ? 0 : -1), "verify16");
    }
}

void case_keydec()
{
    uint8_t wrapkey[32], filekey[16], body[32], out[16];
    fill(wrapkey, 32, 6);
    fill(filekey, 16, 7);
    keyenc(wrapkey, filekey, body);
    for (int damaged = 0; damaged < 2; damaged++) {
        uint8_t in[32];
        memcpy(in, body, 32);
        in[0] ^= static_cast<uint8_t>(damaged);
        memset(out, 0, sizeof out);
        secret(wrapkey, 32);
        secret(in, 32);
        int r = keydec(wrapkey, in, out);
        declassify(&r, sizeof r);
        declassify(out, 16);
        check(r == !damaged, "keydec outcome");
        if (!damaged)
            check(memcmp(out, filekey, 16) == 0, "keydec file key");
    }
    // keyenc: wrap key and file key secret.
    secret(wrapkey, 32);
    secret(filekey, 16);
    keyenc(wrapkey, filekey, body);
    declassify(body, 32);
}

/// SHA-256, HMAC, HKDF ///

void case_hmac()
{
    // RFC 4231 test case 2, key and message secret.
    uint8_t key[4], msg[28], tag[32], want[32];
    memcpy(key, "Jefe", 4);
    memcpy(msg, "what do ya want for nothing?", 28);
    unhex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", want);
    secret(key, 4);
    secret(msg, 28);
    hmacsha256(key, 4, msg, 28, tag);
    declassify(tag, 32);
    check(memcmp(tag, want, 32) == 0, "HMAC-SHA-256 RFC 4231 case 2");

    // Keys shorter than, equal to and longer than a block (the long key is
    // hashed first), messages across the padding boundaries, piecewise.
    uint8_t bigkey[131], bigmsg[200];
    const size_t keylens[] = {0, 32, 64, 65, 131};
    const size_t msglens[] = {0, 1, 55, 56, 63, 64, 65, 200};
    for (size_t kl : keylens) {
        for (size_t ml : msglens) {
            fill(bigkey, kl, 8);
            fill(bigmsg, ml, 9);
            secret(bigkey, kl);
            secret(bigmsg, ml);
            hmacsha256ctx ctx;
            hmacsha256init(&ctx, bigkey, kl);
            hmacsha256update(&ctx, bigmsg, static_cast<uint32_t>(ml / 3));
            hmacsha256update(&ctx, bigmsg + ml / 3, static_cast<uint32_t>(ml - ml / 3));
            hmacsha256final(&ctx, tag);
            wipe(&ctx, sizeof ctx);
            declassify(tag, 32);
        }
    }
}

void case_hkdf()
{
    uint8_t ikm[32], salt[64], out[32], again[32];
    fill(ikm, 32, 10);
    fill(salt, 64, 11);
    const char info[] = "age-encryption.org/v1/X25519";
    secret(ikm, 32);
    secret(salt, 64);
    hkdfsha256(ikm, 32, salt, 64, info, sizeof info - 1, out);
    declassify(out, 32);
    declassify(ikm, 32);
    declassify(salt, 64);
    hkdfsha256(ikm, 32, salt, 64, info, sizeof info - 1, again);
    check(memcmp(out, again, 32) == 0, "HKDF is deterministic");
    secret(ikm, 32);
    hkdfsha256(ikm, 16, nullptr, 0, "header", 6, out);
    declassify(out, 32);

    // The format's own derivations: header MAC key and payload key from a
    // secret file key, over public header bytes and nonce.
    uint8_t filekey[16], nonce[16], header[100];
    fill(filekey, 16, 12);
    fill(nonce, 16, 13);
    fill(header, sizeof header, 14);
    secret(filekey, 16);
    mac(header, sizeof header, filekey, out);
    declassify(out, 32);
    secret(filekey, 16);
    payloadkey(filekey, nonce, out);
    declassify(out, 32);
}

/// Bech32 on secret keys ///

// Encoding a 32-byte secret as an identity string under hrp (public), and
// decoding it back with decode: the human-readable part, the separator and
// the length are public; the 58 characters after the separator are secret,
// and so are the leftover bits the decoder requires to be zero.
void bech32roundtrip(const char *hrp, size_t len, int (*decode)(char *, uint8_t *),
                     uint32_t seed, const char *what)
{
    uint8_t key[32], back[32];
    fill(key, 32, seed);
    char text[91];
    secret(key, 32);
    int ok = bech32encode(hrp, key, 32, text);
    declassify(&ok, sizeof ok);
    declassify(text, sizeof text);
    declassify(key, 32);
    check(ok == 1 && strlen(text) == len, what);

    char id[91];
    for (size_t i = 0; i <= len; i++)
        id[i] = static_cast<char>(text[i] >= 'a' && text[i] <= 'z' ? text[i] - 32 : text[i]);
    size_t sep = strlen(hrp) + 1;
    secret(id + sep, len - sep);
    ok = decode(id, back);
    declassify(&ok, sizeof ok);
    declassify(back, 32);
    check(ok == 1 && memcmp(back, key, 32) == 0, what);
}

// X25519 identity strings, "AGE-SECRET-KEY-1..." (74 characters).
void case_bech32() { bech32roundtrip("age-secret-key-", 74, x25519privkey, 15, "X25519 identity"); }

// Hybrid identity strings, "AGE-SECRET-KEY-PQ-1..." (77 characters).
void case_bech32pq()
{
    bech32roundtrip("age-secret-key-pq-", 77, pqprivkey, 16, "hybrid identity");
}

/// ML-KEM-768, the hybrid KEM and HPKE ///

// dk's secret parts: the encoded secret vector (bytes 0..1151) and the
// rejection seed z (2368..2399). ek and its hash in between are public.
void secretdk(const uint8_t dk[2400])
{
    secret(dk, 1152);
    secret(dk + 2368, 32);
}

// Decapsulation of a valid ciphertext (K' kept) and of altered ones (the
// implicit-rejection key chosen), with dk's secret parts undefined.
void case_mlkem_decaps()
{
    uint8_t d[32], z[32], m[32], ek[1184], dk[2400], ct[1088], K[32], got[32];
    fill(d, 32, 19);
    fill(z, 32, 20);
    fill(m, 32, 21);
    mlkem768keygen(ek, dk, d, z);
    check(mlkem768encaps(K, ct, ek, sizeof ek, m) == 0, "mlkem768encaps");
    for (int altered = 0; altered < 3; altered++) {
        // First byte, a middle byte of u, the last byte of v.
        const size_t at[3] = {0, 500, 1087};
        uint8_t in[1088];
        memcpy(in, ct, sizeof in);
        if (altered)
            in[at[altered]] ^= 0x10;
        secretdk(dk);
        int r = mlkem768decaps(got, dk, in, sizeof in);
        declassify(&r, sizeof r);
        declassify(got, 32);
        declassify(dk, sizeof dk);
        check(r == 0, "mlkem768decaps result");
        if (!altered) {
            check(memcmp(got, K, 32) == 0, "mlkem768decaps keeps K'");
        } else {
            // J(z || c), the rejection key.
            uint8_t want[32];
            keccakctx j;
            shake256init(&j);
            keccakabsorb(&j, z, 32);
            keccakabsorb(&j, in, sizeof in);
            keccakfinal(&j);
            keccaksqueeze(&j, want, 32);
            check(memcmp(got, want, 32) == 0, "mlkem768decaps rejects implicitly");
        }
    }
}

// The four-way Keccak permutations on secret states (as key generation
// runs them on the seed it derives rho from).
void case_keccakx4()
{
    for (keccakx4fn f : {keccakf1600x4, keccakf1600x4_avx2()}) {
        if (!f)
            continue;
        ran(reinterpret_cast<const void *>(f));
        uint64_t st[100], again[100];
        fill(reinterpret_cast<uint8_t *>(st), sizeof st, 42);
        memcpy(again, st, sizeof st);
        keccakf1600x4(again);
        secret(st, sizeof st);
        f(st);
        declassify(st, sizeof st);
        check(memcmp(st, again, sizeof st) == 0, "four-way Keccak");
    }
}

// ML-KEM's transforms on secret polynomials (the secret vector, the
// noise), with every variant this CPU has.
void case_mlkem_ntt()
{
    const mlkempolyfn fns[] = {mlkemntt, mlkeminvntt, mlkemntt_avx2(), mlkeminvntt_avx2()};
    for (int i = 0; i < 4; i++) {
        if (!fns[i])
            continue;
        ran(reinterpret_cast<const void *>(fns[i]));
        int16_t c[256], again[256];
        uint8_t r[512];
        fill(r, sizeof r, 43 + (uint32_t)i);
        for (int k = 0; k < 256; k++)
            c[k] = (int16_t)((r[2 * k] | r[2 * k + 1] << 8) % 6657 - 3328);
        memcpy(again, c, sizeof c);
        fns[i % 2](again);
        secret(c, sizeof c);
        fns[i](c);
        declassify(c, sizeof c);
        check(memcmp(c, again, sizeof c) == 0, "ML-KEM transform");
    }
}

// Key generation from secret seeds: ek is public once made.
void case_mlkem_keygen()
{
    uint8_t d[32], z[32], ek[1184], dk[2400], ek2[1184], dk2[2400];
    fill(d, 32, 22);
    fill(z, 32, 23);
    mlkem768keygen(ek2, dk2, d, z);
    secret(d, 32);
    secret(z, 32);
    mlkem768keygen(ek, dk, d, z);
    declassify(ek, sizeof ek);
    declassify(dk, sizeof dk);
    check(memcmp(ek, ek2, sizeof ek) == 0 && memcmp(dk, dk2, sizeof dk) == 0,
          "mlkem768keygen is deterministic");
}

// Encapsulation with a secret message to a public key: the ciphertext is
// public once written, K is compared only to check the result.
void case_mlkem_encaps()
{
    uint8_t d[32], z[32], m[32], ek[1184], dk[2400], ct[1088], K[32], ct2[1088], K2[32];
    fill(d, 32, 34);
    fill(z, 32, 35);
    fill(m, 32, 36);
    mlkem768keygen(ek, dk, d, z);
    check(mlkem768encaps(K2, ct2, ek, sizeof ek, m) == 0, "mlkem768encaps");
    secret(m, 32);
    int r = mlkem768encaps(K, ct, ek, sizeof ek, m);
    declassify(&r, sizeof r);
    declassify(ct, sizeof ct);
    declassify(K, sizeof K);
    check(r == 0 && memcmp(ct, ct2, sizeof ct) == 0 && memcmp(K, K2, 32) == 0,
          "mlkem768encaps is deterministic");
}

// The sender's side of the hybrid KEM with secret randomness (the ML-KEM
// message and the ephemeral X25519 secret): to a good recipient, and to
// one whose X25519 key is of small order, which is refused without a
// branch on the (secret-derived) zero result.
void case_pqencaps()
{
    uint8_t seed[32], rand[64], ss[32], enc[1120], ss2[32], enc2[1120];
    fill(seed, 32, 37);
    fill(rand, 64, 38);
    pqidentity id;
    pqexpand(&id, seed);
    check(pqencapsseeded(ss2, enc2, id.recipient, rand) == 0, "pqencapsseeded");
    for (int smallorder = 0; smallorder < 2; smallorder++) {
        if (smallorder)
            memset(id.recipient + 1184, 0, 32);
        secret(rand, 64);
        int r = pqencapsseeded(ss, enc, id.recipient, rand);
        declassify(&r, sizeof r);
        declassify(ss, 32);
        declassify(enc, sizeof enc);
        declassify(rand, 64);
        if (smallorder)
            check(r == -1, "pqencapsseeded refuses a small-order share");
        else
            check(r == 0 && memcmp(ss, ss2, 32) == 0 && memcmp(enc, enc2, sizeof enc) == 0,
                  "pqencapsseeded is deterministic");
    }
}

// The hybrid wrap of a secret file key with secret randomness.
void case_pqwrap()
{
    uint8_t seed[32], rand[64], filekey[16], enc[1120], body[32], out[16];
    fill(seed, 32, 39);
    fill(rand, 64, 40);
    fill(filekey, 16, 41);
    pqidentity id;
    pqexpand(&id, seed);
    secret(rand, 64);
    secret(filekey, 16);
    int r = pqwrapseeded(enc, body, id.recipient, filekey, rand);
    declassify(&r, sizeof r);
    declassify(enc, sizeof enc);
    declassify(body, sizeof body);
    declassify(filekey, 16);
    check(r == 0 && pqunwrap(out, enc, body, &id) == 0 && memcmp(out, filekey, 16) == 0,
          "pqwrapseeded wraps what pqunwrap opens");
}

// Hybrid key expansion from a secret seed; the recipient is public.
void case_pqexpand()
{
    uint8_t seed[32];
    fill(seed, 32, 24);
    pqidentity id, again;
    pqexpand(&again, seed);
    secret(seed, 32);
    pqexpand(&id, seed);
    declassify(&id, sizeof id);
    check(memcmp(&id, &again, sizeof id) == 0, "pqexpand is deterministic");
}

// An expanded identity with everything secret undefined.
void secretidentity(const pqidentity *id)
{
    secret(id->seed, 32);
    secretdk(id->dk);
    secret(id->skx, 32);
}

void case_pqdecaps()
{
    uint8_t seed[32], rand[64], ss[32], enc[1120], got[32];
    fill(seed, 32, 25);
    fill(rand, 64, 26);
    pqidentity id;
    pqexpand(&id, seed);
    check(pqencapsseeded(ss, enc, id.recipient, rand) == 0, "pqencapsseeded");
    // A valid encapsulation, one with a changed ML-KEM ciphertext (implicit
    // rejection), and one with the X25519 share zero (refused).
    for (int variant = 0; variant < 3; variant++) {
        uint8_t in[1120];
        memcpy(in, enc, sizeof in);
        if (variant == 1)
            in[3] ^= 1;
        if (variant == 2)
            memset(in + 1088, 0, 32);
        secretidentity(&id);
        int r = pqdecaps(got, in, &id);
        declassify(&r, sizeof r);
        declassify(got, 32);
        declassify(&id, sizeof id);
        check(r == (variant == 2 ? -1 : 0), "pqdecaps result");
        if (variant == 0)
            check(memcmp(got, ss, 32) == 0, "pqdecaps shared secret");
    }
}

void case_pqunwrap()
{
    uint8_t seed[32], filekey[16], enc[1120], body[32], out[16];
    fill(seed, 32, 27);
    fill(filekey, 16, 28);
    pqidentity id;
    pqexpand(&id, seed);
    check(pqwrap(enc, body, id.recipient, filekey) == 0, "pqwrap");
    // Unwrapped, no match (body changed), header failure (zero share).
    for (int variant = 0; variant < 3; variant++) {
        uint8_t e[1120], b[32];
        memcpy(e, enc, sizeof e);
        memcpy(b, body, sizeof b);
        if (variant == 1)
            b[0] ^= 1;
        if (variant == 2)
            memset(e + 1088, 0, 32);
        memset(out, 0, sizeof out);
        secretidentity(&id);
        int r = pqunwrap(out, e, b, &id);
        declassify(&r, sizeof r);
        declassify(out, sizeof out);
        declassify(&id, sizeof id);
        check(r == (variant == 0 ? 0 : variant == 1 ? 1 : -1), "pqunwrap result");
        if (variant == 0)
            check(memcmp(out, filekey, 16) == 0, "pqunwrap file key");
    }
}

// HPKE key schedule from a secret shared secret, then open (and a damaged
// tag) with the secret key.
void case_hpke()
{
    uint8_t ss[32], msg[40], sealed[56], opened[40];
    fill(ss, 32, 29);
    fill(msg, sizeof msg, 30);
    const char info[] = "age-encryption.org/mlkem768x25519";
    hpkectx h;
    hpkesetup(&h, ss, info, sizeof info - 1);
    hpkeseal(&h, 5, sealed, nullptr, 0, msg, sizeof msg);
    for (int damaged = 0; damaged < 2; damaged++) {
        uint8_t in[56];
        memcpy(in, sealed, sizeof in);
        in[55] ^= (uint8_t)damaged;
        secret(ss, 32);
        hpkesetup(&h, ss, info, sizeof info - 1);
        int r = hpkeopen(&h, 5, opened, nullptr, 0, in, sizeof in);
        declassify(&r, sizeof r);
        declassify(opened, sizeof opened);
        check(r == (damaged ? -1 : 0), "hpkeopen result");
        if (!damaged)
            check(memcmp(opened, msg, sizeof msg) == 0, "hpkeopen message");
    }
    wipe(&h, sizeof h);
}

/// Controls: leaky on purpose; the check must flag each ///

// An early-exit comparison, as memcmp does it.
__attribute__((noinline)) int leaky_compare(const volatile uint8_t *a, const volatile uint8_t *b,
                                            size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return -1;
    return 0;
}

void case_leaky_branch()
{
    uint8_t a[16], b[16];
    fill(a, 16, 16);
    memcpy(b, a, 16);
    secret(a, 16);
    secret(b, 16);
    int r = leaky_compare(a, b, 16);
    declassify(&r, sizeof r);
    check(r == 0, "leaky compare");
}

// A table lookup at a secret index, as an S-box does it.
__attribute__((noinline)) uint8_t leaky_lookup(const volatile uint8_t *table, uint8_t index)
{
    return table[index];
}

// Secret data through the vector kernels of the set in use (the fastest
// the checker lets the CPU show), then an early-exit comparison of their
// output: shows that the checker follows secrets through that code, so
// that its silence about it means something. One control per kernel, since
// a leak in either would hide whether the other propagates.
void leaky_chacha20(const cryptovariant *v)
{
    uint8_t key[32], nonce[8], zeros[64] = {0};
    static uint8_t out[2048];
    fill(key, 32, 19);
    fill(nonce, 8, 20);
    secret(key, 32);
    v->chacha20(out, nullptr, 32, key, nonce, 0);
    int r = leaky_compare(out + 2048 - 64, zeros, 64);
    declassify(&r, sizeof r);
    declassify(out, sizeof out);
    check(r == -1, "leaky keystream");
}

void leaky_poly1305(const cryptovariant *vs)
{
    uint64_t h[3] = {0, 0, 0}, r[3] = {0x12345678, 0x23456789, 0x3456789};
    static uint8_t msg[1024];
    fill(msg, sizeof msg, 21);
    secret(msg, sizeof msg);
    vs->poly1305(h, r, msg, sizeof msg / 16);
    uint8_t zeros[24] = {0};
    int v = leaky_compare(reinterpret_cast<const uint8_t *>(h), zeros, 24);
    declassify(&v, sizeof v);
    declassify(h, sizeof h);
    check(v == -1, "leaky MAC");
}

void case_leaky_chacha20() { leaky_chacha20(cryptovariant_active()); }
void case_leaky_poly1305() { leaky_poly1305(cryptovariant_active()); }
void case_leaky_chacha20_emulated() { leaky_chacha20(&emulatedset); }
void case_leaky_poly1305_emulated() { leaky_poly1305(&emulatedset); }

// A division by a secret: what the disassembly check (tests/ct/nodiv.sh)
// must find in this program's own object, as it must find none in the
// library's.
__attribute__((noinline)) uint32_t leaky_divide(const volatile uint32_t *a,
                                                const volatile uint32_t *b)
{
    return *a / *b;
}

void case_leaky_index()
{
    uint8_t table[256], s = 0;
    fill(table, sizeof table, 17);
    fill(&s, 1, 18);
    uint8_t want = table[s];
    secret(&s, 1);
    uint8_t v = leaky_lookup(table, s);
    declassify(&v, 1);
    check(v == want, "leaky lookup");
}

// Implicit rejection done the naive way: an early-exit comparison of the
// ciphertext with its (secret-dependent) re-encryption, and a branch to
// pick the key.
__attribute__((noinline)) void leaky_reject(uint8_t K[32], const uint8_t *ct,
                                            const uint8_t *again, const uint8_t *kprime,
                                            const uint8_t *kbar)
{
    const uint8_t *pick = leaky_compare(ct, again, 1088) == 0 ? kprime : kbar;
    memcpy(K, pick, 32);
}

void case_leaky_reject()
{
    uint8_t ct[1088], again[1088], kprime[32], kbar[32], K[32];
    fill(ct, sizeof ct, 31);
    memcpy(again, ct, sizeof again);
    fill(kprime, 32, 32);
    fill(kbar, 32, 33);
    secret(again, sizeof again);
    secret(kprime, 32);
    secret(kbar, 32);
    leaky_reject(K, ct, again, kprime, kbar);
    declassify(K, 32);
    declassify(kprime, 32);
    check(memcmp(K, kprime, 32) == 0, "leaky reject");
}

struct ctcase {
    const char *name;
    void (*run)();
    bool leaky;
};

const ctcase cases[] = {
    {"x25519", case_x25519, false},
    {"x25519pub", case_x25519pub, false},
    {"seal", case_seal, false},
    {"open", case_open, false},
    {"seal-emulated", case_seal_emulated, false},
    {"open-emulated", case_open_emulated, false},
    {"verify16", case_verify16, false},
    {"keydec", case_keydec, false},
    {"hmac", case_hmac, false},
    {"hkdf", case_hkdf, false},
    {"bech32", case_bech32, false},
    {"bech32-pq", case_bech32pq, false},
    {"keccakx4", case_keccakx4, false},
    {"mlkem-ntt", case_mlkem_ntt, false},
    {"mlkem-keygen", case_mlkem_keygen, false},
    {"mlkem-decaps", case_mlkem_decaps, false},
    {"mlkem-encaps", case_mlkem_encaps, false},
    {"pqencaps", case_pqencaps, false},
    {"pqwrap", case_pqwrap, false},
    {"pqexpand", case_pqexpand, false},
    {"pqdecaps", case_pqdecaps, false},
    {"pqunwrap", case_pqunwrap, false},
    {"hpke", case_hpke, false},
    {"leaky-branch", case_leaky_branch, true},
    {"leaky-index", case_leaky_index, true},
    {"leaky-reject", case_leaky_reject, true},
    {"leaky-chacha20", case_leaky_chacha20, true},
    {"leaky-poly1305", case_leaky_poly1305, true},
    {"leaky-chacha20-emulated", case_leaky_chacha20_emulated, true},
    {"leaky-poly1305-emulated", case_leaky_poly1305_emulated, true},
};

} // namespace

int main(int argc, char **argv)
{
    // --kernels: every kernel the library has for this architecture, one
    // per line, whether or not this CPU runs it.
    if (argc == 2 && strcmp(argv[1], "--kernels") == 0) {
        for (const kernel &k : kernels)
            printf("%s\n", k.name);
        return 0;
    }
    // --elsewhere: the kernels of the other architecture (above).
    if (argc == 2 && strcmp(argv[1], "--elsewhere") == 0) {
        for (const char *const *name = elsewhere; *name; name++)
            printf("%s\n", *name);
        return 0;
    }
    int ran = 0;
    for (const ctcase &c : cases) {
        bool wanted = argc == 1 ? !c.leaky : false;
        for (int i = 1; i < argc; i++)
            wanted |= strcmp(argv[i], c.name) == 0;
        if (!wanted)
            continue;
        c.run();
        ran++;
    }
    if (ran == 0 || ran < argc - 1) {
        fprintf(stderr, "ct_check: unknown case\n");
        return 2;
    }
    if (failures)
        return 1;
    // The kernels that ran, for run.sh: "name" natively, "name~emulated"
    // through the scalar intrinsics.
    printf("ct_check: %d case(s) ran %s; kernels:", ran, checker());
    for (const kernel &k : kernels) {
        if (k.ran)
            printf(" %s", k.name);
        if (k.ranemulated)
            printf(" %s~emulated", k.name);
    }
    printf("\n");
    volatile uint32_t one = 1;
    return leaky_divide(&one, &one) == 1 ? 0 : 1;
}
