// Inflating compressed test data with zlib (tests only): some age testkit
// vectors are zlib streams, a list of ML-KEM keys is a gzip file.
#ifndef TARNWELL_INFLATE_H
#define TARNWELL_INFLATE_H

#include <zlib.h>

#include "testutil.h"

// Inflates a whole zlib or gzip stream (the header tells which). Returns
// false unless the stream ends properly.
inline bool inflate_all(const bytes &in, bytes &out)
{
    z_stream z = {};
    if (inflateInit2(&z, MAX_WBITS + 32) != Z_OK)
        return false;
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = (uInt)in.size();
    int r;
    out.clear();
    do {
        uint8_t buf[65536];
        z.next_out = buf;
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    } while (r == Z_OK);
    inflateEnd(&z);
    return r == Z_STREAM_END;
}

#endif
