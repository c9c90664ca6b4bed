// Throughput of the portable primitives on payload-sized (64 KiB) chunks,
// and the cost of one scrypt derivation at N = 2^14, r = 8, p = 1.
//
// Run with `make bench`.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto/crypto.h"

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

void BM_chacha20(benchmark::State &state)
{
    std::vector<uint8_t> in = filled(chunk), out(chunk), key = filled(32);
    for (auto _ : state) {
        chacha20xor(out.data(), in.data(), chunk, key.data(), key.data() + 24, 1);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * chunk);
}
BENCHMARK(BM_chacha20);

void BM_poly1305(benchmark::State &state)
{
    std::vector<uint8_t> in = filled(chunk), key = filled(32);
    uint8_t tag[16];
    for (auto _ : state) {
        poly1305(tag, in.data(), chunk, key.data());
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * chunk);
}
BENCHMARK(BM_poly1305);

void BM_seal(benchmark::State &state)
{
    std::vector<uint8_t> in = filled(chunk), out(chunk + 16), key = filled(32);
    uint8_t nonce[12] = {0};
    for (auto _ : state) {
        chacha20poly1305ctx ctx;
        chacha20poly1305init(&ctx, key.data(), nonce);
        chacha20poly1305write(&ctx, out.data(), nullptr, 0, in.data(), chunk);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * chunk);
}
BENCHMARK(BM_seal);

void BM_open(benchmark::State &state)
{
    std::vector<uint8_t> in = filled(chunk), sealed(chunk + 16), out(chunk);
    std::vector<uint8_t> key = filled(32);
    uint8_t nonce[12] = {0};
    chacha20poly1305ctx ctx;
    chacha20poly1305init(&ctx, key.data(), nonce);
    chacha20poly1305write(&ctx, sealed.data(), nullptr, 0, in.data(), chunk);
    for (auto _ : state) {
        chacha20poly1305init(&ctx, key.data(), nonce);
        int rc = chacha20poly1305read(&ctx, out.data(), nullptr, 0, sealed.data(),
                                      sealed.size());
        if (rc != 0)
            state.SkipWithError("tag did not verify");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * chunk);
}
BENCHMARK(BM_open);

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
