// The post-quantum path: SHAKE256 throughput, ML-KEM-768 key generation,
// encapsulation and decapsulation, hybrid key expansion from a seed, and
// one whole hybrid unwrap (ML-KEM-768 decapsulation, X25519, HPKE key
// schedule and open), each in microseconds.
//
// Run with `make bench`.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto/crypto.h"

namespace {

// Fills n bytes with a fixed pattern that differs by seed; with seed 1, byte 0 is 0*131 + 29 + 7 =
// 36, and each later byte adds 131, wrapping modulo 256.
void fill(uint8_t *p, size_t n, uint32_t seed)
{
    for (size_t i = 0; i < n; i++)
        p[i] = (uint8_t)(i * 131 + seed * 29 + 7);
}

void BM_shake256(benchmark::State &state)
{
    std::vector<uint8_t> in(65536), out(32);
    fill(in.data(), in.size(), 1);
    for (auto _ : state) {
        shake256(out.data(), out.size(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}
BENCHMARK(BM_shake256);

void BM_mlkem768keygen(benchmark::State &state)
{
    uint8_t d[32], z[32], ek[1184], dk[2400];
    fill(d, 32, 2);
    fill(z, 32, 3);
    for (auto _ : state) {
        mlkem768keygen(ek, dk, d, z);
        // Folding a byte of the new key into the seed gives each round a different seed that
        // depends on the round before.
        d[0] ^= ek[0];
        benchmark::DoNotOptimize(dk);
    }
}
BENCHMARK(BM_mlkem768keygen)->Unit(benchmark::kMicrosecond);

void BM_mlkem768encaps(benchmark::State &state)
{
    uint8_t d[32], z[32], m[32], ek[1184], dk[2400], ct[1088], K[32];
    fill(d, 32, 4);
    fill(z, 32, 5);
    fill(m, 32, 6);
    mlkem768keygen(ek, dk, d, z);
    for (auto _ : state) {
        if (mlkem768encaps(K, ct, ek, sizeof ek, m) != 0)
            state.SkipWithError("key refused");
        // Changing m from the shared key gives every encapsulation a fresh message that depends on
        // the previous round.
        m[0] ^= K[0];
        benchmark::DoNotOptimize(ct);
    }
}
BENCHMARK(BM_mlkem768encaps)->Unit(benchmark::kMicrosecond);

void BM_mlkem768decaps(benchmark::State &state)
{
    uint8_t d[32], z[32], m[32], ek[1184], dk[2400], ct[1088], K[32];
    fill(d, 32, 7);
    fill(z, 32, 8);
    fill(m, 32, 9);
    mlkem768keygen(ek, dk, d, z);
    // The one ciphertext made here is decapsulated in every round with its matching key.
    mlkem768encaps(K, ct, ek, sizeof ek, m);
    for (auto _ : state) {
        mlkem768decaps(K, dk, ct, sizeof ct);
        benchmark::DoNotOptimize(K);
    }
}
BENCHMARK(BM_mlkem768decaps)->Unit(benchmark::kMicrosecond);

void BM_pqexpand(benchmark::State &state)
{
    uint8_t seed[32];
    fill(seed, 32, 10);
    pqidentity id;
    for (auto _ : state) {
        pqexpand(&id, seed);
        // Folding a byte of the derived recipient back into the seed makes each expansion start
        // from a new seed.
        seed[0] ^= id.recipient[0];
        benchmark::DoNotOptimize(&id);
    }
}
BENCHMARK(BM_pqexpand)->Unit(benchmark::kMicrosecond);

void BM_pqwrap(benchmark::State &state)
{
    uint8_t seed[32], filekey[16], enc[1120], body[32];
    fill(seed, 32, 11);
    fill(filekey, 16, 12);
    pqidentity id;
    pqexpand(&id, seed);
    for (auto _ : state) {
        // Every round wraps the same file key to the same recipient; a nonzero return ends the run
        // with an error.
        if (pqwrap(enc, body, id.recipient, filekey) != 0)
            state.SkipWithError("wrap failed");
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(BM_pqwrap)->Unit(benchmark::kMicrosecond);

void BM_pqunwrap(benchmark::State &state)
{
    uint8_t seed[32], filekey[16], enc[1120], body[32], out[16];
    fill(seed, 32, 13);
    fill(filekey, 16, 14);
    pqidentity id;
    pqexpand(&id, seed);
    // One wrap before the loop produces the enc and body that every round unwraps with the
    // matching identity.
    pqwrap(enc, body, id.recipient, filekey);
    for (auto _ : state) {
        if (pqunwrap(out, enc, body, &id) != 0)
            state.SkipWithError("unwrap failed");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_pqunwrap)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
