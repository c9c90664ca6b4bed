// One engine call over memory streams, shared by the benchmark programs.
#ifndef TARNWELL_BENCH_MEMRUN_H
#define TARNWELL_BENCH_MEMRUN_H

#include <cstdint>
#include <vector>

#include "format/format.h"
#include "runtime/runtime.h"
#include "stream/stream.h"

// Runs engine(ib, ob) from the bytes in `in` into `out`, resized to the
// output's size beforehand (outsize), as the in-memory routines write into
// the result vector; out keeps what was written. plaintext says whether
// `in` is a plaintext (an encryption) or an age file. Returns the engine's
// result: null, or the failure.
template <typename F>
const char *memrun(const std::vector<uint8_t> &in, std::vector<uint8_t> &out, int armor,
                   bool plaintext, uint64_t outsize, const jobctl *job, F engine)
{
    static ibuf ib;
    static obuf ob;
    out.resize(outsize);
    int32_t rfd = memopen_read(in.data(), in.size());
    int32_t wfd = memopen_into(out.data(), out.size());
    ibinit(&ib, rfd);
    ib.job = job;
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
    return err;
}

#endif
