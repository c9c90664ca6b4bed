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
//    bytes that follow;
//  - inspection (inspectheader) agrees: it fails exactly when the reader
//    fails before the MAC line is through, with a message that says where
//    ("damaged header: ...") or "armor format error"; otherwise it counts
//    the reader's stanzas, with their kinds, types and work factors, and
//    the header size is the captured header and the MAC line.
#include <string>
#include <vector>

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

    std::vector<stanza> seen;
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
        seen.push_back(st);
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
    uint64_t headerlen = 0;
    bool macread = false;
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
        macread = !err;
        headerlen = caplen + 45;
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

    fd = openread(data, size);
    ibinit(&in, fd);
    static stanzaview views[MAX_STANZAS];
    headerview h;
    int syserr;
    const char *ierr = inspectheader(&in, &h, views, MAX_STANZAS, &syserr);
    checkmessage(ierr);
    FZ_CHECK(!syserr, "memory never fails as a source");
    FZ_CHECK(!ierr == macread, "inspection fails exactly when the header does not parse");
    if (ierr) {
        FZ_CHECK(strncmp(ierr, "damaged header: ", 16) == 0 ||
                     (h.armored && strcmp(ierr, "armor format error") == 0),
                 "a damaged header says where");
    } else {
        FZ_CHECK(h.size == headerlen, "header size: the captured header and the MAC line");
        FZ_CHECK(h.count == seen.size(), "every stanza counted");
        for (size_t i = 0; i < seen.size(); i++) {
            const stanzaview &v = views[i];
            FZ_CHECK(v.kind == seen[i].kind && v.typelen == seen[i].typelen &&
                         strcmp(v.type, seen[i].type) == 0,
                     "the stanza's kind and type");
            FZ_CHECK(v.workfactor == (v.kind == STANZA_SCRYPT ? seen[i].scrypt.workfactor : 0),
                     "the work factor of scrypt stanzas only");
        }
    }
    ibfree(&in);
    memclose(fd);
    return 0;
}
