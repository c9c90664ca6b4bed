// X25519 timings: one shared-secret computation and one public-key
// derivation (both a full 255-step ladder plus the inversion).
//
// Run with `make bench`.
#include <benchmark/benchmark.h>

#include <cstring>

#include "crypto/crypto.h"

static void BM_x25519(benchmark::State &state)
{
    uint8_t k[32], u[32], out[32];
    for (int i = 0; i < 32; i++) {
        k[i] = (uint8_t)(37 * i + 11);
        u[i] = (uint8_t)(91 * i + 5);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(x25519(out, k, u));
        std::memcpy(u, out, 32);
    }
}
BENCHMARK(BM_x25519);

static void BM_x25519pub(benchmark::State &state)
{
    uint8_t k[32], out[32];
    for (int i = 0; i < 32; i++)
        k[i] = (uint8_t)(53 * i + 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(x25519pub(out, k));
        k[0] ^= out[0];
    }
}
BENCHMARK(BM_x25519pub);

BENCHMARK_MAIN();
