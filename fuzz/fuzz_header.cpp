// The header reader over arbitrary bytes (armored or not): getversion, then
// getstanza until "---" or an error, then recstop, getmac and getplnonce,
// as the decryption driver calls them.
//
// Properties:
//  - every element either parses or returns a terminated message;
//  - the captured header is the input up to and including "---" (decoded,
//    for armored input);
//  - the header reader is canonical: when every stanza is an X25519, scrypt
//    or hybrid (mlkem768x25519) stanza, writing the parsed values back
//    gives exactly the captured bytes, and the MAC line and nonce are the
//    bytes that follow.
#include <string>

#include "fuzz_util.h"

using namespace fz;

namespace {

std::string b64(const uint8_t *p, size_t n)
{
    std::string text(4 * n / 3 + 4, '\0');
    uint64_t len = 0;
    base64encode(p, &text[0], n, &len, 0);
    text.resize(len);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int32_t fd = openread(data, size);
    static ibuf in;
    ibinit(&in, fd);

    std::string rebuilt = std::string(age_version_line) + "\n";
    bool canonical = true;
    const char *err = getversion(&in);
    int end = 0;
    while (!err && !end) {
        stanza st;
        err = getstanza(&in, &st, &end);
        if (err || end)
            break;
        FZ_CHECK(st.kind == STANZA_SCRYPT || st.kind == STANZA_X25519 || st.kind == STANZA_OTHER ||
                     st.kind == STANZA_PQ,
                 "stanza kind");
        if (st.kind == STANZA_X25519) {
            rebuilt += "-> X25519 " + b64(st.x25519.share, 32) + "\n" + b64(st.x25519.body, 32) + "\n";
        } else if (st.kind == STANZA_PQ) {
            rebuilt += "-> mlkem768x25519 " + b64(st.pq.enc, PQ_ENC_SIZE) + "\n" +
                       b64(st.pq.body, 32) + "\n";
        } else if (st.kind == STANZA_SCRYPT) {
            FZ_CHECK(st.scrypt.workfactor >= 1 && st.scrypt.workfactor <= 9999, "work factor range");
            rebuilt += "-> scrypt " + b64(st.scrypt.salt, 16) + " " +
                       std::to_string(st.scrypt.workfactor) + "\n" + b64(st.scrypt.body, 32) + "\n";
        } else {
            canonical = false;
        }
    }
    checkmessage(err);
    if (!err) {
        rebuilt += "---";
        uint64_t caplen = 0;
        const uint8_t *cap = recstop(&in, &caplen);
        FZ_CHECK(cap != nullptr, "capture succeeds");
        bytes header(cap, cap + caplen);
        FZ_CHECK(caplen >= 25 && memcmp(cap + caplen - 3, "---", 3) == 0,
                 "the captured header ends with ---");
        bool plain = in.armor == ARMOR_PLAIN;
        if (plain)
            FZ_CHECK(caplen <= size && memcmp(cap, data, caplen) == 0,
                     "the captured header is the input's start");
        if (canonical)
            FZ_CHECK(header == bytes(rebuilt.begin(), rebuilt.end()),
                     "the parsed stanzas write back to the same header");

        uint8_t mac[32], nonce[16];
        err = getmac(&in, mac);
        checkmessage(err);
        if (!err && plain) {
            std::string line = " " + b64(mac, 32) + "\n";
            FZ_CHECK(caplen + 45 <= size && memcmp(data + caplen, line.data(), 45) == 0,
                     "the MAC line writes back the same");
        }
        if (!err) {
            err = getplnonce(&in, nonce);
            checkmessage(err);
            if (!err && plain)
                FZ_CHECK(caplen + 61 <= size && memcmp(data + caplen + 45, nonce, 16) == 0,
                         "the nonce is the 16 bytes after the MAC line");
        }
    }
    ibfree(&in);
    memclose(fd);
    return 0;
}
