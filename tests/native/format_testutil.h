// Shared helpers of the format engine tests: the drivers run over memory
// streams, key pairs, hex and SHA-256, and hand-built files whose payload
// chunks the test controls.
#ifndef TARNWELL_FORMAT_TESTUTIL_H
#define TARNWELL_FORMAT_TESTUTIL_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "format/format.h"
#include "runtime/runtime.h"
#include "stream/stream.h"
#include "testutil.h"

// The payload engine's chunks per batch and batches per round (test hooks
// in payload.cpp).
extern uint32_t payload_batch, payload_round;

namespace ftest {

// The jobctl that run() hands the engine, or null (one thread, no hook).
inline const jobctl *&testjob()
{
    static const jobctl *job;
    return job;
}

// Runs the engine with a jobctl and batch and round sizes for the scope.
struct engineconfig {
    jobctl job;
    uint32_t batch, round;
    engineconfig(int32_t threads, uint32_t chunks, uint32_t batches,
                 int (*progress)(void *, int32_t, uint64_t, uint64_t) = nullptr,
                 void *arg = nullptr)
        : job{threads, progress, arg}, batch(payload_batch), round(payload_round)
    {
        payload_batch = chunks;
        payload_round = batches;
        testjob() = &job;
    }
    ~engineconfig()
    {
        payload_batch = batch;
        payload_round = round;
        testjob() = nullptr;
    }
};

using ::bytes;
using ::tohex;
using ::unhex;

inline bytes tobytes(const std::string &s) { return bytes(s.begin(), s.end()); }
inline std::string tostr(const bytes &b) { return std::string(b.begin(), b.end()); }

// ASCII case changes for key strings.
inline std::string upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return s;
}
inline std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return s;
}

inline std::string sha256hex(const bytes &b)
{
    sha256ctx ctx;
    uint8_t d[32];
    sha256init(&ctx);
    sha256update(&ctx, b.data(), (uint32_t)b.size());
    sha256final(&ctx, d);
    return tohex(d, 32);
}

// Deterministic filler so that failures are reproducible.
inline bytes pattern(size_t n, uint32_t seed = 1)
{
    bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = (uint8_t)(x >> 24);
    }
    return b;
}

inline std::string b64(const uint8_t *p, size_t n)
{
    std::string s(n * 4 / 3 + 4, '\0');
    uint64_t len;
    base64encode(p, &s[0], n, &len, 0);
    s.resize(len);
    return s;
}

// An X25519 key pair is an identity as the drivers take it.
using keypair = x25519identity;

inline keypair newkey()
{
    keypair k;
    randombuf(k.secret, 32);
    x25519pub(k.pub, k.secret);
    return k;
}

// Key arrays: 32-byte keys back to back.
inline bytes pubs(const std::vector<keypair> &ks)
{
    bytes b;
    for (const keypair &k : ks)
        b.insert(b.end(), k.pub, k.pub + 32);
    return b;
}

inline bytes secrets(const std::vector<keypair> &ks)
{
    bytes b;
    for (const keypair &k : ks)
        b.insert(b.end(), k.secret, k.secret + 32);
    return b;
}

// What a driver returned: err is "" on success; out holds everything that
// reached the output, including plaintext handed on before a failure.
struct outcome {
    std::string err;
    bytes out;
};

// The records are large; one static instance of each keeps the test stacks
// small (the tests are single-threaded like the library).
inline ibuf &inbuf()
{
    static ibuf ib;
    return ib;
}
inline obuf &outbuf()
{
    static obuf ob;
    return ob;
}

// Runs fn(in, out) with in over data and out over a fresh write stream.
// plaintext: the input buffer is put into the plain, non-capturing state
// used for encryption.
template <class F> outcome run(const bytes &data, bool plaintext, int armor, F fn)
{
    eclear();
    int32_t rfd = memopen_read(data.data(), data.size());
    int32_t wfd = memopen_write();
    ibuf &ib = inbuf();
    obuf &ob = outbuf();
    ibinit(&ib, rfd);
    ib.job = testjob();
    if (plaintext) {
        ib.capture = 0;
        ib.armor = ARMOR_PLAIN;
    }
    ob.fd = wfd;
    ob.fill = 0;
    ob.armor = armor;
    const char *err = fn(&ib, &ob);
    outcome r;
    r.err = err ? err : "";
    // Collect what is still queued: the drivers flush on success, but the
    // payload functions leave that to their caller, and after a failure the
    // testkit's payload hashes name the plaintext released before it.
    bflush(&ob);
    uint64_t n;
    uint8_t *p = memdata(wfd, &n);
    if (p)
        r.out.assign(p, p + n);
    ibfree(&ib);
    wipe(&ob, sizeof ob);
    memclose(rfd);
    memclose(wfd);
    return r;
}

// Identities of both types, held for a driver call.
struct keyring {
    std::vector<x25519identity> x25519;
    std::vector<pqidentity> pq;
    identityset set() const { return {x25519.data(), x25519.size(), pq.data(), pq.size()}; }
};

// X25519 identities from 32-byte secret keys back to back.
inline keyring x25519ring(const bytes &secrets)
{
    keyring r;
    for (size_t i = 0; i + 32 <= secrets.size(); i += 32) {
        x25519identity id;
        memcpy(id.secret, secrets.data() + i, 32);
        x25519pub(id.pub, id.secret);
        r.x25519.push_back(id);
    }
    return r;
}

// A hybrid identity from a fresh seed.
inline pqidentity newpq()
{
    uint8_t seed[32];
    randombuf(seed, 32);
    pqidentity id;
    pqexpand(&id, seed);
    return id;
}

inline outcome encrypt(const bytes &plain, const recipientset &r, int armor = 0)
{
    return run(plain, true, armor, [&](ibuf *in, obuf *out) { return age_encipher(in, out, &r); });
}

// To X25519 public keys back to back.
inline outcome encrypt(const bytes &plain, const bytes &recipients, int armor = 0)
{
    recipientset r = {recipients.data(), recipients.size() / 32, nullptr, 0};
    return encrypt(plain, r, armor);
}

inline outcome encrypt_pass(const bytes &plain, const char *pass, int32_t wf, int armor = 0)
{
    return run(plain, true, armor, [&](ibuf *in, obuf *out) {
        return age_encipher_passphrase(in, out, pass, wf);
    });
}

inline outcome decrypt(const bytes &file, const keyring &ids)
{
    identityset set = ids.set();
    return run(file, false, 0, [&](ibuf *in, obuf *out) { return age_decipher(in, out, &set); });
}

// With X25519 secret keys back to back.
inline outcome decrypt(const bytes &file, const bytes &identities)
{
    return decrypt(file, x25519ring(identities));
}

inline outcome decrypt_pass(const bytes &file, const char *pass)
{
    return run(file, false, 0,
               [&](ibuf *in, obuf *out) { return age_decipher_passphrase(in, out, pass); });
}

/// Hand-built files ///

// Seals one payload chunk with the given counter and last-chunk flag.
inline bytes sealchunk(const uint8_t key[32], uint64_t counter, int last, const bytes &plain)
{
    uint8_t nonce[12] = {0};
    for (int i = 10; i >= 3; i--, counter >>= 8)
        nonce[i] = (uint8_t)counter;
    nonce[11] = (uint8_t)last;
    bytes out(plain.size() + 16);
    chacha20poly1305ctx ctx;
    chacha20poly1305init(&ctx, key, nonce);
    chacha20poly1305write(&ctx, out.data(), nullptr, 0, plain.data(), plain.size());
    return out;
}

// A file built piece by piece: the header text up to and including "---"
// is given, the MAC is computed with the known file key, and the payload
// is whatever chunks the test appends.
struct handfile {
    uint8_t filekey[16];
    uint8_t nonce[16];
    uint8_t plkey[32];
    std::string header;

    handfile()
    {
        randombuf(filekey, 16);
        randombuf(nonce, 16);
        payloadkey(filekey, nonce, plkey);
        header = "age-encryption.org/v1\n";
    }
    // An X25519 stanza for recipient, sealed with this file's key.
    std::string x25519(const uint8_t recipient[32]) const
    {
        uint8_t secret[32], share[32], shared[32], salt[64], wk[32], body[32];
        randombuf(secret, 32);
        x25519pub(share, secret);
        ::x25519(shared, secret, recipient);
        memcpy(salt, share, 32);
        memcpy(salt + 32, recipient, 32);
        hkdfsha256(shared, 32, salt, 64, "age-encryption.org/v1/X25519", 28, wk);
        keyenc(wk, filekey, body);
        return "-> X25519 " + b64(share, 32) + "\n" + b64(body, 32) + "\n";
    }
    // A hybrid stanza for recipient, sealed with this file's key.
    std::string pq(const uint8_t recipient[1216]) const
    {
        uint8_t enc[1120], body[32];
        pqwrap(enc, body, recipient, filekey);
        return "-> mlkem768x25519 " + b64(enc, 1120) + "\n" + b64(body, 32) + "\n";
    }
    // header + "---" + " MAC\n" + nonce, the MAC computed independently of
    // the engine's own mac() from HKDF and HMAC.
    bytes head() const
    {
        std::string h = header + "---";
        uint8_t mk[32], tag[32];
        hkdfsha256(filekey, 16, nullptr, 0, "header", 6, mk);
        hmacsha256(mk, 32, h.data(), (uint32_t)h.size(), tag);
        bytes b = tobytes(h + " " + b64(tag, 32) + "\n");
        b.insert(b.end(), nonce, nonce + 16);
        return b;
    }
    // head() followed by the chunks of plain cut at 64 KiB, sealed properly.
    bytes file(const bytes &plain) const
    {
        bytes b = head();
        size_t n = plain.size(), off = 0;
        uint64_t i = 0;
        do {
            size_t k = n - off > (size_t)CHUNK_SIZE ? (size_t)CHUNK_SIZE : n - off;
            bytes c = sealchunk(plkey, i++, off + k == n, bytes(plain.begin() + off,
                                                                   plain.begin() + off + k));
            b.insert(b.end(), c.begin(), c.end());
            off += k;
        } while (off < n);
        return b;
    }
};

inline void append(bytes &a, const bytes &b) { a.insert(a.end(), b.begin(), b.end()); }

// A random payload key.
inline bytes key32()
{
    bytes k(32);
    randombuf(k.data(), 32);
    return k;
}

// The payload sealed or opened whole with key (plencrypt, pldecrypt).
inline outcome seal(const bytes &plain, const bytes &key)
{
    return run(plain, true, 0, [&](ibuf *in, obuf *out) { return plencrypt(in, out, key.data()); });
}

inline outcome open(const bytes &sealed, const bytes &key)
{
    return run(sealed, true, 0,
               [&](ibuf *in, obuf *out) { return pldecrypt(in, out, key.data()); });
}

}  // namespace ftest

#endif
