// Whole-file throughput of the engine over memory streams: encryption and
// decryption of 16 MiB to one X25519 recipient, plain and armored, on one
// thread and on two, the cost of a passphrase file at the default work
// factor, and the worst header a crafted file can bring within the limits:
// MAX_STANZAS X25519 stanzas that no identity opens.
//
// Run with `make bench`.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "format/format.h"
#include "runtime/runtime.h"

namespace {

const size_t SIZE = 16 << 20;

struct fixture {
    std::vector<uint8_t> plaintext;
    uint8_t secret[32], pub[32];
    fixture() : plaintext(SIZE)
    {
        for (size_t i = 0; i < SIZE; i++)
            plaintext[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
        randombuf(secret, sizeof secret);
        x25519pub(pub, secret);
    }
};

fixture &fx()
{
    static fixture f;
    return f;
}

// Runs one engine call from the bytes in `in` into `out`, resized to the
// output's size beforehand, as the in-memory routines write into the
// result vector (a block reused across iterations: first touches of fresh
// memory are not what is measured). Aborts the benchmark on failure.
template <typename F>
void run(benchmark::State &state, const std::vector<uint8_t> &in, std::vector<uint8_t> &out,
         int armor, int plaintext, F engine, int32_t threads = 1)
{
    static ibuf ib;
    static obuf ob;
    out.resize(plaintext ? encryptedsize(in.size(), 1, 0, 0, armor) : in.size());
    jobctl job = {threads, nullptr, nullptr};
    int32_t rfd = memopen_read(in.data(), in.size());
    int32_t wfd = memopen_into(out.data(), out.size());
    ibinit(&ib, rfd);
    ib.job = &job;
    if (plaintext) {
        ib.capture = 0;
        ib.armor = ARMOR_PLAIN;
    }
    ob.fd = wfd;
    ob.fill = 0;
    ob.armor = armor;
    const char *err = engine(&ib, &ob);
    uint64_t n = 0;
    memdata(wfd, &n);
    out.resize(n);
    ibfree(&ib);
    memclose(rfd);
    memclose(wfd);
    if (err)
        state.SkipWithError(err);
}

void encrypt(benchmark::State &state)
{
    int armor = static_cast<int>(state.range(0));
    int32_t threads = static_cast<int32_t>(state.range(1));
    std::vector<uint8_t> out;
    for (auto _ : state) {
        run(state, fx().plaintext, out, armor, 1, [&](ibuf *i, obuf *o) {
            return age_encipher(i, o, fx().pub, 1);
        }, threads);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SIZE);
}

void decrypt(benchmark::State &state)
{
    int armor = static_cast<int>(state.range(0));
    int32_t threads = static_cast<int32_t>(state.range(1));
    std::vector<uint8_t> file, out;
    run(state, fx().plaintext, file, armor, 1,
        [&](ibuf *i, obuf *o) { return age_encipher(i, o, fx().pub, 1); });
    for (auto _ : state) {
        run(state, file, out, 0, 0, [&](ibuf *i, obuf *o) {
            return age_decipher(i, o, fx().secret, 1);
        }, threads);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SIZE);
}

void passphrase_default(benchmark::State &state)
{
    std::vector<uint8_t> small(1000, 7), out;
    for (auto _ : state) {
        run(state, small, out, 0, 1, [&](ibuf *i, obuf *o) {
            return age_encipher_passphrase(i, o, "correct horse battery staple",
                                           DEFAULT_WORK_FACTOR);
        });
        benchmark::DoNotOptimize(out.data());
    }
}

// MAX_STANZAS X25519 stanzas for somebody else, tried with range(0)
// identities: the most work a header can demand before it is refused.
void hostile_header(benchmark::State &state)
{
    std::vector<uint8_t> none(1, 0), one;
    run(state, none, one, 0, 1,
        [&](ibuf *i, obuf *o) { return age_encipher(i, o, fx().pub, 1); });
    // The version line, then the file's one stanza (two lines) repeated.
    size_t first = 22, stanza = 98;
    std::vector<uint8_t> file(one.begin(), one.begin() + first);
    for (int i = 0; i < MAX_STANZAS; i++)
        file.insert(file.end(), one.begin() + first, one.begin() + first + stanza);
    file.insert(file.end(), one.begin() + first + stanza, one.end());
    std::vector<uint8_t> identities(32 * state.range(0));
    randombuf(identities.data(), identities.size());
    for (auto _ : state) {
        static ibuf ib;
        static obuf ob;
        int32_t rfd = memopen_read(file.data(), file.size());
        int32_t wfd = memopen_write();
        ibinit(&ib, rfd);
        ob.fd = wfd;
        ob.fill = 0;
        ob.armor = 0;
        const char *err = age_decipher(&ib, &ob, identities.data(), identities.size() / 32);
        ibfree(&ib);
        memclose(rfd);
        memclose(wfd);
        if (!err || strcmp(err, "no identity matched any of the recipients") != 0)
            state.SkipWithError(err ? err : "a stanza opened");
    }
}

}  // namespace

BENCHMARK(encrypt)
    ->ArgsProduct({{0, 1}, {1, 2}})
    ->ArgNames({"armor", "threads"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(decrypt)
    ->ArgsProduct({{0, 1}, {1, 2}})
    ->ArgNames({"armor", "threads"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(passphrase_default)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(hostile_header)->Arg(1)->Arg(4)->ArgName("identities")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
