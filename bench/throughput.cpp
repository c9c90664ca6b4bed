// Whole-file throughput of the engine over memory streams, without Google
// Benchmark, so that the same program builds for every target (Windows
// under wine included) and the figures compare: encryption and decryption
// of 64 MiB to one X25519 recipient, on one thread and on two; the median
// of a few rounds after a warm-up, in MB/s. The first line names the
// vector variant the library chose at load, which must be the same on
// every system of the same CPU.
//
// Usage: throughput [rounds]   (built with -DTW_BENCH=ON)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crypto/variants.h"
#include "format/format.h"
#include "memrun.h"
#include "runtime/runtime.h"

namespace {

const size_t SIZE = 64 << 20;

// One engine call from in into out (sized beforehand, reused across
// rounds); the seconds it took. Exits on failure.
template <typename F>
double timed(const std::vector<uint8_t> &in, std::vector<uint8_t> &out, bool plaintext,
             int32_t threads, F engine)
{
    jobctl job = {threads, nullptr, nullptr};
    uint64_t t0 = sys_clock();
    const char *err = memrun(in, out, 0, plaintext, out.size(), &job, engine);
    uint64_t t1 = sys_clock();
    if (err) {
        fprintf(stderr, "throughput: %s\n", err);
        exit(1);
    }
    return static_cast<double>(t1 - t0) / 1e9;
}

template <typename F>
double median_mbs(int rounds, const std::vector<uint8_t> &in, std::vector<uint8_t> &out,
                  bool plaintext, int32_t threads, F engine)
{
    std::vector<double> rates;
    for (int i = 0; i <= rounds; i++) {
        double s = timed(in, out, plaintext, threads, engine);
        if (i > 0)  // the first round warms up
            rates.push_back(static_cast<double>(SIZE) / 1e6 / s);
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    if (rounds < 1)
        rounds = 1;
    std::vector<uint8_t> plain(SIZE), sealed, back;
    for (size_t i = 0; i < SIZE; i++)
        plain[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    x25519identity id;
    randombuf(id.secret, sizeof id.secret);
    x25519pub(id.pub, id.secret);
    recipientset to = {id.pub, 1, nullptr, 0};
    identityset ids = {&id, 1, nullptr, 0};
    auto seal = [&](ibuf *i, obuf *o) { return age_encipher(i, o, &to); };
    auto open = [&](ibuf *i, obuf *o) { return age_decipher(i, o, &ids); };

    printf("variant: %s\n", cryptovariant_active()->name);
    for (int32_t threads : {1, 2}) {
        sealed.resize(encryptedsize(SIZE, &to, 0, 0, 0));
        double enc = median_mbs(rounds, plain, sealed, true, threads, seal);
        back.resize(SIZE);
        double dec = median_mbs(rounds, sealed, back, false, threads, open);
        if (back != plain) {
            fprintf(stderr, "throughput: the round trip changed the bytes\n");
            return 1;
        }
        printf("encrypt %d thread%s: %.0f MB/s\n", threads, threads > 1 ? "s" : "", enc);
        printf("decrypt %d thread%s: %.0f MB/s\n", threads, threads > 1 ? "s" : "", dec);
    }
    wipe(&id, sizeof id);
    return 0;
}
