// Throughput of the primitives on payload-sized (64 KiB) chunks, ChaCha20,
// Poly1305 and the AEAD once per instruction-set variant this CPU has (the
// AEAD also over a reused 64 MiB buffer), X25519 per variant, and the cost of one scrypt derivation at N = 2^14, r = 8,
// p = 1. The context lines name the CPU's vector features and the set the
// library chose (TARNWELL_SIMD forces one).
//
// Run with `make bench`.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/variants.h"

namespace {

constexpr size_t chunk = 65536;

std::vector<uint8_t> filled(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(i * 131 + 7);
    return b;
}

void BM_sha256(benchmark::State &state)
{
    std::vector<uint8_t> in = filled(chunk);
    uint8_t out[32];
    for (auto _ : state) {
        sha256ctx c;
        sha256init(&c);
        sha256update(&c, in.data(), (uint32_t)in.size());
        sha256final(&c, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * chunk);
}
BENCHMARK(BM_sha256);

void BM_hmacsha256(benchmark::State &state)
{
    std::vector<uint8_t> in = filled(chunk), key = filled(32);
    uint8_t out[32];
    for (auto _ : state) {
        hmacsha256(key.data(), key.size(), in.data(), (uint32_t)in.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * chunk);
}
BENCHMARK(BM_hmacsha256);

// Bytes per second in decimal units (GB/s), next to Google Benchmark's
// binary bytes_per_second.
void rate(benchmark::State &state, size_t bytes)
{
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
    state.counters["rate"] =
        benchmark::Counter((double)state.iterations() * (double)bytes, benchmark::Counter::kIsRate);
}

/// Per variant: ChaCha20, Poly1305 and the AEAD ///

void chacha20(benchmark::State &state, const cryptovariant *v)
{
    std::vector<uint8_t> in = filled(chunk), out(chunk), key = filled(32);
    for (auto _ : state) {
        chacha20xor_with(v, out.data(), in.data(), chunk, key.data(), key.data() + 24, 1);
        benchmark::DoNotOptimize(out.data());
    }
    rate(state, chunk);
}

void poly1305(benchmark::State &state, const cryptovariant *v)
{
    std::vector<uint8_t> in = filled(chunk), key = filled(32);
    uint8_t tag[16];
    for (auto _ : state) {
        poly1305_with(v, tag, in.data(), chunk, key.data());
        benchmark::DoNotOptimize(tag);
    }
    rate(state, chunk);
}

// One chunk, in place, as the payload seals it; stays in cache.
void sealchunk(benchmark::State &state, const cryptovariant *v)
{
    std::vector<uint8_t> buf = filled(chunk + 16), key = filled(32);
    uint8_t nonce[12] = {0};
    for (auto _ : state) {
        chacha20poly1305ctx ctx;
        chacha20poly1305init(&ctx, key.data(), nonce);
        chacha20poly1305write_with(v, &ctx, buf.data(), nullptr, 0, buf.data(), chunk);
        benchmark::DoNotOptimize(buf.data());
    }
    rate(state, chunk);
}

void openchunk(benchmark::State &state, const cryptovariant *v)
{
    std::vector<uint8_t> in = filled(chunk), sealed(chunk + 16), out(chunk);
    std::vector<uint8_t> key = filled(32);
    uint8_t nonce[12] = {0};
    chacha20poly1305ctx ctx;
    chacha20poly1305init(&ctx, key.data(), nonce);
    chacha20poly1305write_with(v, &ctx, sealed.data(), nullptr, 0, in.data(), chunk);
    for (auto _ : state) {
        chacha20poly1305init(&ctx, key.data(), nonce);
        int rc = chacha20poly1305read_with(v, &ctx, out.data(), nullptr, 0, sealed.data(),
                                           sealed.size());
        if (rc != 0)
            state.SkipWithError("tag did not verify");
        benchmark::DoNotOptimize(out.data());
    }
    rate(state, chunk);
}

// 64 MiB, reused, in 1024 chunks of 64 KiB with the payload's nonces: far
// more than the caches hold, so memory traffic counts as it does for a
// large file. Sealing is in place; opening reads one buffer and writes
// another, so that the sealed chunks stay valid from one run to the next.
const size_t big = 64u << 20, nchunks = big / chunk, slot = chunk + 16;

void chunknonce(uint8_t nonce[12], size_t i)
{
    memset(nonce, 0, 12);
    for (int b = 0; b < 8; b++)
        nonce[10 - b] = (uint8_t)(i >> (8 * b));
    nonce[11] = i + 1 == nchunks;
}

// Seals the 64 MiB in buf chunk by chunk, in place.
void sealall(const cryptovariant *v, std::vector<uint8_t> &buf, const uint8_t key[32])
{
    uint8_t nonce[12];
    for (size_t i = 0; i < nchunks; i++) {
        chacha20poly1305ctx ctx;
        chunknonce(nonce, i);
        chacha20poly1305init(&ctx, key, nonce);
        uint8_t *p = buf.data() + i * slot;
        chacha20poly1305write_with(v, &ctx, p, nullptr, 0, p, chunk);
    }
}

void seal64m(benchmark::State &state, const cryptovariant *v)
{
    std::vector<uint8_t> buf = filled(nchunks * slot), key = filled(32);
    for (auto _ : state) {
        sealall(v, buf, key.data());
        benchmark::DoNotOptimize(buf.data());
    }
    rate(state, big);
}

void open64m(benchmark::State &state, const cryptovariant *v)
{
    std::vector<uint8_t> sealed = filled(nchunks * slot), out(big), key = filled(32);
    uint8_t nonce[12];
    sealall(v, sealed, key.data());
    for (auto _ : state) {
        for (size_t i = 0; i < nchunks; i++) {
            chacha20poly1305ctx ctx;
            chunknonce(nonce, i);
            chacha20poly1305init(&ctx, key.data(), nonce);
            if (chacha20poly1305read_with(v, &ctx, out.data() + i * chunk, nullptr, 0,
                                          sealed.data() + i * slot, slot) != 0)
                state.SkipWithError("tag did not verify");
        }
        benchmark::DoNotOptimize(out.data());
    }
    rate(state, big);
}

// One X25519 shared secret with the set's ladder.
void x25519mult(benchmark::State &state, const cryptovariant *v)
{
    uint8_t k[32], u[32], out[32];
    for (int i = 0; i < 32; i++) {
        k[i] = (uint8_t)(37 * i + 11);
        u[i] = (uint8_t)(91 * i + 5);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(v->x25519(out, k, u));
        memcpy(u, out, 32);
    }
    state.SetLabel("us per call");
}

// What the CPU offers and which set the library chose, for the report.
std::string cpufeatures()
{
    std::string s;
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    const struct {
        const char *name;
        int has;
    } f[] = {{"avx2", __builtin_cpu_supports("avx2")},
             {"avx512f", __builtin_cpu_supports("avx512f")},
             {"avx512vl", __builtin_cpu_supports("avx512vl")},
             {"avx512bw", __builtin_cpu_supports("avx512bw")},
             {"avx512ifma", __builtin_cpu_supports("avx512ifma")},
             {"bmi2", __builtin_cpu_supports("bmi2")}};
    for (const auto &x : f)
        if (x.has)
            s += std::string(s.empty() ? "" : " ") + x.name;
#endif
    return s.empty() ? "none" : s;
}

// Registered for every variant set this CPU has, so that one run compares
// them side by side.
int registered = [] {
    const cryptovariant *a = cryptovariant_active();
    benchmark::AddCustomContext("cpu vector features", cpufeatures());
    benchmark::AddCustomContext(
        "variant chosen",
        std::string(a->name) +
            (a->x25519 != x25519scalarmult ? " (X25519 mulx" : " (X25519 portable") +
            (a->chachapoly != nullptr ? ", ChaCha20-Poly1305 in one pass)" : ")"));
    const struct {
        const char *name;
        void (*fn)(benchmark::State &, const cryptovariant *);
    } benches[] = {{"chacha20", chacha20}, {"poly1305", poly1305}, {"seal", sealchunk},
                   {"open", openchunk},        {"seal64m", seal64m},   {"open64m", open64m},
                   {"x25519", x25519mult}};
    for (const auto &b : benches) {
        for (const char *name : {"portable", "avx2", "avx512", "neon"}) {
            const cryptovariant *v = cryptovariant_named(name);
            if (!v)
                continue;
            std::string label = std::string("BM_") + b.name + "/" + name;
            auto *r = benchmark::RegisterBenchmark(label.c_str(), b.fn, v);
            if (b.fn == seal64m || b.fn == open64m)
                r->Unit(benchmark::kMillisecond)->MinTime(2.0);
            if (b.fn == x25519mult)
                r->Unit(benchmark::kMicrosecond);
        }
    }
    return 0;
}();

void BM_scrypt(benchmark::State &state)
{
    static const char salt[] = "age-encryption.org/v1/scrypt0123456789abcdef";
    uint8_t out[32];
    for (auto _ : state) {
        const char *err = scrypt("correct horse battery staple", 28, salt, 44, 1u << 14, 8, 1,
                                 out, sizeof out);
        if (err != nullptr)
            state.SkipWithError(err);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_scrypt)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
