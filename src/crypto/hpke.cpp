// HPKE (RFC 9180) in base mode for one suite: KEM 0x647a (ML-KEM-768 +
// X25519), KDF HKDF-SHA-256 (0x0001), AEAD ChaCha20-Poly1305 (0x0003).
#include <cstring>

#include "crypto/crypto.h"
#include "runtime/runtime.h"

namespace {

// "HPKE" || I2OSP(kem_id, 2) || I2OSP(kdf_id, 2) || I2OSP(aead_id, 2).
const uint8_t suiteid[10] = {'H', 'P', 'K', 'E', 0x64, 0x7a, 0x00, 0x01, 0x00, 0x03};
const char version[] = "HPKE-v1";

// LabeledExtract(salt, label, ikm) = HKDF-Extract(salt, "HPKE-v1" ||
// suite_id || label || ikm). HKDF-Extract is HMAC keyed with the salt, so
// the labelled input is absorbed piece by piece.
void labeledextract(uint8_t prk[32], const uint8_t *salt, size_t saltlen, const char *label,
                    const void *ikm, size_t ikmlen)
{
    hmacsha256ctx h;
    hmacsha256init(&h, salt, saltlen);
    hmacsha256update(&h, version, sizeof version - 1);
    hmacsha256update(&h, suiteid, sizeof suiteid);
    hmacsha256update(&h, label, (uint32_t)strlen(label));
    hmacsha256update(&h, ikm, (uint32_t)ikmlen);
    hmacsha256final(&h, prk);
    wipe(&h, sizeof h);
}

// LabeledExpand(prk, label, key_schedule_context, L) = HKDF-Expand(prk,
// I2OSP(L, 2) || "HPKE-v1" || suite_id || label || context, L), for the
// key schedule's labels (at most 10 bytes) and its 65-byte context.
void labeledexpand(uint8_t *out, uint16_t L, const uint8_t prk[32], const char *label,
                   const uint8_t context[65])
{
    uint8_t info[2 + 7 + 10 + 10 + 65];
    size_t labellen = strlen(label), n = 0;
    info[n++] = (uint8_t)(L >> 8);
    info[n++] = (uint8_t)L;
    memcpy(info + n, version, sizeof version - 1);
    n += sizeof version - 1;
    memcpy(info + n, suiteid, sizeof suiteid);
    n += sizeof suiteid;
    memcpy(info + n, label, labellen);
    n += labellen;
    memcpy(info + n, context, 65);
    n += 65;
    hkdfsha256expand(out, L, prk, info, (uint32_t)n);
}

// Keys the AEAD for sequence number seq: nonce = base_nonce XOR
// I2OSP(seq, 12).
void aeadfor(chacha20poly1305ctx *aead, const hpkectx *ctx, uint64_t seq)
{
    uint8_t nonce[12];
    memcpy(nonce, ctx->basenonce, 12);
    for (int i = 0; i < 8; i++)
        nonce[11 - i] ^= (uint8_t)(seq >> (8 * i));
    chacha20poly1305init(aead, ctx->key, nonce);
}

}  // namespace

void hpkecontext(uint8_t context[65], const void *info, size_t infolen)
{
    // key_schedule_context = mode_base (0) || psk_id_hash || info_hash; the
    // PSK and its id are empty in base mode.
    context[0] = 0;
    labeledextract(context + 1, nullptr, 0, "psk_id_hash", nullptr, 0);
    labeledextract(context + 33, nullptr, 0, "info_hash", info, infolen);
}

void hpkesetupcontext(hpkectx *ctx, const uint8_t ss[32], const uint8_t context[65])
{
    uint8_t secret[32];
    // The shared secret is the salt, the empty PSK the input.
    labeledextract(secret, ss, 32, "secret", nullptr, 0);
    labeledexpand(ctx->key, 32, secret, "key", context);
    labeledexpand(ctx->basenonce, 12, secret, "base_nonce", context);
    wipe(secret, sizeof secret);
}

void hpkesetup(hpkectx *ctx, const uint8_t ss[32], const void *info, size_t infolen)
{
    uint8_t context[65];
    hpkecontext(context, info, infolen);
    hpkesetupcontext(ctx, ss, context);
}

int hpkeseal(const hpkectx *ctx, uint64_t seq, uint8_t *out, const uint8_t *ad, size_t adlen,
             const uint8_t *in, size_t inlen)
{
    chacha20poly1305ctx aead;
    aeadfor(&aead, ctx, seq);
    int r = chacha20poly1305write(&aead, out, ad, adlen, in, inlen);
    wipe(&aead, sizeof aead);
    return r;
}

int hpkeopen(const hpkectx *ctx, uint64_t seq, uint8_t *out, const uint8_t *ad, size_t adlen,
             const uint8_t *in, size_t inlen)
{
    chacha20poly1305ctx aead;
    aeadfor(&aead, ctx, seq);
    int r = chacha20poly1305read(&aead, out, ad, adlen, in, inlen);
    wipe(&aead, sizeof aead);
    return r;
}
