// Whole-file throughput of the engine over memory streams: encryption and
// decryption of 16 MiB to one X25519 recipient, plain and armored, on one
// thread and on two, the cost of a passphrase file at the default work
// factor, a small file to a hybrid post-quantum recipient each way, and the
// worst header a crafted file can bring within the limits: MAX_STANZAS
// X25519 or hybrid stanzas that no identity opens. The last two also with
// a hook (polled = 1) that costs what the R host's costs between its
// visits to R, which are at most every 50 ms: a clock read and a compare.
//
// Run with `make bench`.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "format/format.h"
#include "memrun.h"
#include "runtime/runtime.h"

namespace {

const size_t SIZE = 16 << 20;

struct fixture {
    std::vector<uint8_t> plaintext;
    x25519identity id;
    pqidentity pq;
    recipientset recipient, pqrecipient;
    identityset identity, pqidentityset;
    fixture() : plaintext(SIZE)
    {
        for (size_t i = 0; i < SIZE; i++)
            plaintext[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
        randombuf(id.secret, sizeof id.secret);
        x25519pub(id.pub, id.secret);
        uint8_t seed[32];
        randombuf(seed, sizeof seed);
        pqexpand(&pq, seed);
        recipient = {id.pub, 1, nullptr, 0};
        pqrecipient = {nullptr, 0, pq.recipient, 1};
        identity = {&id, 1, nullptr, 0};
        pqidentityset = {nullptr, 0, &pq, 1};
    }
};

fixture &fx()
{
    static fixture f;
    return f;
}

// The host's hook between its visits to R: the clock against the next
// visit, which never comes here.
int pollhook(void *arg, int32_t, uint64_t, uint64_t)
{
    return sys_clock() >= *static_cast<const uint64_t *>(arg) ? 1 : 0;
}
const uint64_t never = UINT64_MAX;

// The jobctl of a call: threads, and the hook when polled.
jobctl jobof(int32_t threads, bool polled)
{
    return {threads, polled ? pollhook : nullptr, const_cast<uint64_t *>(&never)};
}

// Runs one engine call from the bytes in `in` into `out`, resized to the
// output's size beforehand, as the in-memory routines write into the
// result vector (a block reused across iterations: first touches of fresh
// memory are not what is measured). plaintext says whether `in` is a
// plaintext (an encryption) or an age file; outsize is the output's exact
// size. Aborts the benchmark on failure.
template <typename F>
void run(benchmark::State &state, const std::vector<uint8_t> &in, std::vector<uint8_t> &out,
         int armor, bool plaintext, uint64_t outsize, F engine, int32_t threads = 1,
         bool polled = false)
{
    jobctl job = jobof(threads, polled);
    if (const char *err = memrun(in, out, armor, plaintext, outsize, &job, engine))
        state.SkipWithError(err);
}

void encrypt(benchmark::State &state)
{
    int armor = static_cast<int>(state.range(0));
    int32_t threads = static_cast<int32_t>(state.range(1));
    std::vector<uint8_t> out;
    for (auto _ : state) {
        run(state, fx().plaintext, out, armor, true,
            encryptedsize(SIZE, &fx().recipient, 0, 0, armor), [&](ibuf *i, obuf *o) {
            return age_encipher(i, o, &fx().recipient);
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
    run(state, fx().plaintext, file, armor, true,
        encryptedsize(SIZE, &fx().recipient, 0, 0, armor), [&](ibuf *i, obuf *o) { return age_encipher(i, o, &fx().recipient); });
    for (auto _ : state) {
        run(state, file, out, 0, false, SIZE, [&](ibuf *i, obuf *o) {
            return age_decipher(i, o, &fx().identity);
        }, threads);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SIZE);
}

void passphrase_default(benchmark::State &state)
{
    std::vector<uint8_t> small(1000, 7), out;
    for (auto _ : state) {
        run(state, small, out, 0, true, encryptedsize(small.size(), nullptr, 1, DEFAULT_WORK_FACTOR, 0),
            [&](ibuf *i, obuf *o) {
            return age_encipher_passphrase(i, o, "correct horse battery staple",
                                           DEFAULT_WORK_FACTOR);
        }, 1, state.range(0) != 0);
        benchmark::DoNotOptimize(out.data());
    }
}

// A 1000-byte file to a hybrid recipient, encrypted (range(0) = 0) or
// decrypted (1): the cost of the hybrid stanza next to a short payload.
void hybrid_small_file(benchmark::State &state)
{
    std::vector<uint8_t> small(1000, 7), file, out;
    uint64_t size = encryptedsize(small.size(), &fx().pqrecipient, 0, 0, 0);
    auto seal = [&](ibuf *i, obuf *o) { return age_encipher(i, o, &fx().pqrecipient); };
    run(state, small, file, 0, true, size, seal);
    for (auto _ : state) {
        if (state.range(0))
            run(state, file, out, 0, false, small.size(),
                [&](ibuf *i, obuf *o) { return age_decipher(i, o, &fx().pqidentityset); });
        else
            run(state, small, out, 0, true, size, seal);
        benchmark::DoNotOptimize(out.data());
    }
}

// MAX_STANZAS stanzas for somebody else, X25519 (range(1) = 0) or hybrid
// (1), tried with range(0) identities of that type: the most work a header
// can demand before it is refused; range(2): polled.
void hostile_header(benchmark::State &state)
{
    bool hybrid = state.range(1) != 0;
    std::vector<uint8_t> none(1, 0), one;
    const recipientset *to = hybrid ? &fx().pqrecipient : &fx().recipient;
    run(state, none, one, 0, true, encryptedsize(1, to, 0, 0, 0),
        [&](ibuf *i, obuf *o) { return age_encipher(i, o, to); });
    // The version line, then the file's one stanza (two lines) repeated.
    size_t first = 22, stanza = hybrid ? PQ_STANZA_SIZE : X25519_STANZA_SIZE;
    std::vector<uint8_t> file(one.begin(), one.begin() + first);
    for (int i = 0; i < MAX_STANZAS; i++)
        file.insert(file.end(), one.begin() + first, one.begin() + first + stanza);
    file.insert(file.end(), one.begin() + first + stanza, one.end());
    // Fresh identities, made as identity handles make them.
    std::vector<x25519identity> xs(hybrid ? 0 : state.range(0));
    std::vector<pqidentity> pqs(hybrid ? state.range(0) : 0);
    for (x25519identity &id : xs) {
        randombuf(id.secret, sizeof id.secret);
        x25519pub(id.pub, id.secret);
    }
    for (pqidentity &id : pqs) {
        uint8_t seed[32];
        randombuf(seed, sizeof seed);
        pqexpand(&id, seed);
    }
    identityset ids = {xs.data(), xs.size(), pqs.data(), pqs.size()};
    jobctl job = jobof(1, state.range(2) != 0);
    for (auto _ : state) {
        static ibuf ib;
        static obuf ob;
        int32_t rfd = memopen_read(file.data(), file.size());
        int32_t wfd = memopen_write();
        ibinit(&ib, rfd);
        ib.job = &job;
        ob.fd = wfd;
        ob.fill = 0;
        ob.armor = 0;
        const char *err = age_decipher(&ib, &ob, &ids);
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
BENCHMARK(passphrase_default)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("polled")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(hybrid_small_file)->Arg(0)->Arg(1)->ArgName("decrypt")->Unit(benchmark::kMicrosecond);
BENCHMARK(hostile_header)
    ->Args({1, 0, 0})
    ->Args({1, 0, 1})
    ->Args({4, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Args({4, 1, 0})
    ->ArgNames({"identities", "hybrid", "polled"})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
