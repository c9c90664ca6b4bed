// Whole-file decryption, with fixed identities (two X25519, two hybrid) and
// a fixed passphrase.
//
// Input: one mode byte, then
//  - even mode: an age file (armored or not), decrypted as it is with the
//    identities and, when its header names a scrypt stanza, with the
//    passphrase;
//  - odd mode: a recipe: plaintext, its length, armor, identity (X25519 or
//    hybrid) or passphrase (scrypt work factor 1 or 2), and up to 8
//    mutations (flip,
//    insert, delete, truncate, append, duplicate a range) applied to the
//    file encrypted from it.
//
// Properties:
//  - decryption never crashes, leaks or reads out of bounds, and returns
//    null or a terminated message;
//  - round trip: the encrypted file has the size encryptedsize predicts;
//    unmutated, it decrypts to exactly the plaintext; mutated, it does not
//    decrypt (a success would be a forgery, unless the armor reader undid
//    the change: then the plaintext must be exact); what a failed
//    decryption released is a whole number of chunks of the plaintext
//    (nothing unauthenticated, nothing before the header MAC verified);
//  - a file encrypted to the identity is refused by the passphrase path and
//    the other way round.
//
// The identities are those of the age testkit, and the passphrase its
// "password", so that the testkit's files make good seeds. A scrypt stanza
// with a work factor from 11 to 22 is not tried: the work would only slow
// the fuzzer (factor 22 costs 4 GiB), and factors above 22 are still
// passed in, since they are refused before any work.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_util.h"

using namespace fz;

namespace {

const char *const IDENTITIES[] = {
    "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0",
    "AGE-SECRET-KEY-143WN7DCXU4G8R5AXQSSYD9AEPYDNT3HXSLWSPK36CDU6E8M59SSSAGZ3KG",
};
const char *const PQ_IDENTITIES[] = {
    "AGE-SECRET-KEY-PQ-1HZLGZUPT4ETPKDEV8HSGFDCYZ4E522W0A7PU2LHT8EH9W6YLNC3SW78XKG",
    "AGE-SECRET-KEY-PQ-143WN7DCXU4G8R5AXQSSYD9AEPYDNT3HXSLWSPK36CDU6E8M59SSS8XZSCQ",
};
const char PASSPHRASE[] = "password";
const int32_t MAX_TRIED_WORK_FACTOR = 10;

x25519identity xids[2];
pqidentity pqids[2];
identityset identities = {xids, 2, pqids, 2};

void setup()
{
    static bool done = false;
    if (done)
        return;
    for (int i = 0; i < 2; i++) {
        char text[78];
        memcpy(text, IDENTITIES[i], 75);
        FZ_CHECK(x25519privkey(text, xids[i].secret) && x25519pub(xids[i].pub, xids[i].secret),
                 "testkit identity parses");
        uint8_t seed[32];
        memcpy(text, PQ_IDENTITIES[i], 78);
        FZ_CHECK(pqprivkey(text, seed), "testkit hybrid identity parses");
        pqexpand(&pqids[i], seed);
    }
    done = true;
}

struct outcome {
    const char *err;
    bytes out;
};

// One decryption over memory streams, as the in-memory routine runs it.
outcome decrypt(const bytes &file, bool passphrase)
{
    int32_t rfd = openread(file.data(), file.size());
    int32_t wfd = openwrite();
    static ibuf in;
    static obuf out;
    ibinit(&in, rfd);
    out.fd = wfd;
    out.fill = 0;
    out.armor = 0;
    eclear();
    outcome r;
    r.err = passphrase ? age_decipher_passphrase(&in, &out, PASSPHRASE)
                       : age_decipher(&in, &out, &identities);
    checkmessage(r.err);
    if (!r.err)
        FZ_CHECK(out.fill == 0, "the output is flushed on success");
    // Released: what reached the stream and what still waits in obuf.
    r.out = contents(wfd);
    r.out.insert(r.out.end(), out.buf, out.buf + out.fill);
    wipe(&out, sizeof out);
    ibfree(&in);
    memclose(rfd);
    memclose(wfd);
    return r;
}

// To the first identity of either type.
recipientset recipientsof(bool hybrid)
{
    if (hybrid)
        return {nullptr, 0, pqids[0].recipient, 1};
    return {xids[0].pub, 1, nullptr, 0};
}

bytes encrypt(const bytes &plain, bool passphrase, bool hybrid, int32_t workfactor, bool armor)
{
    recipientset r = recipientsof(hybrid);
    return seal(plain.data(), plain.size(), passphrase ? nullptr : &r,
                passphrase ? PASSPHRASE : nullptr, workfactor, armor);
}

// The bytes the input buffer delivers for a file (armor decoded).
bytes unarmor(const bytes &file, bool &failed)
{
    int32_t fd = openread(file.data(), file.size());
    static ibuf in;
    ibinit(&in, fd);
    in.capture = 0;
    bytes out;
    static uint8_t buf[16384];
    int64_t got;
    while ((got = bread(&in, buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + got);
    failed = got < 0;
    ibfree(&in);
    memclose(fd);
    return out;
}

// The largest scrypt work factor in the file's header, or 0 when it has
// no scrypt stanza (or no readable header).
int32_t scryptfactor(const bytes &file)
{
    int32_t fd = openread(file.data(), file.size());
    static ibuf in;
    ibinit(&in, fd);
    int32_t factor = 0;
    int end = 0;
    if (!getversion(&in)) {
        stanza st;
        while (!end && !getstanza(&in, &st, &end))
            if (!end && st.kind == STANZA_SCRYPT && st.scrypt.workfactor > factor)
                factor = st.scrypt.workfactor;
    }
    ibfree(&in);
    memclose(fd);
    return factor;
}

void arbitrary(const bytes &file)
{
    decrypt(file, false);
    int32_t factor = scryptfactor(file);
    if (factor > 0 && (factor <= MAX_TRIED_WORK_FACTOR || factor > MAX_WORK_FACTOR))
        decrypt(file, true);
}

// A failed decryption released only whole chunks of the plaintext.
void checkreleased(const outcome &r, const bytes &plain)
{
    FZ_CHECK(isprefix(r.out, plain), "released bytes are plaintext");
    FZ_CHECK(r.out.size() % CHUNK_SIZE == 0, "only whole authenticated chunks are released");
}

void roundtrip(FuzzedDataProvider &fdp)
{
    bool passphrase = fdp.ConsumeBool();
    bool hybrid = fdp.ConsumeBool();
    bool armor = fdp.ConsumeBool();
    int32_t workfactor = fdp.ConsumeBool() ? 2 : 1;
    int scale = fdp.ConsumeIntegralInRange(0, 3);
    int delta = fdp.ConsumeIntegralInRange(-2, 2);
    size_t nmut = fdp.ConsumeIntegralInRange<size_t>(0, 8);
    struct mutation {
        int kind;
        size_t pos, len;
        uint8_t value;
    } muts[8];
    for (size_t i = 0; i < nmut; i++) {
        muts[i].kind = fdp.ConsumeIntegralInRange(0, 5);
        muts[i].pos = fdp.ConsumeIntegral<uint32_t>();
        muts[i].len = fdp.ConsumeIntegralInRange<size_t>(1, 70000);
        muts[i].value = fdp.ConsumeIntegral<uint8_t>();
    }
    bytes seed = fdp.ConsumeRemainingBytes<uint8_t>();

    // Plaintext: the fuzzer's bytes, or repeated to about one or two
    // chunks, so that chunk boundaries are crossed.
    bytes plain = seed;
    if (scale > 1) {
        size_t length = static_cast<size_t>(static_cast<long>(CHUNK_SIZE) * (scale - 1) + delta);
        plain.resize(length);
        for (size_t i = seed.size(); i < length; i++)
            plain[i] = seed.empty() ? static_cast<uint8_t>(i * 131) : seed[i % seed.size()];
    }

    bytes file = encrypt(plain, passphrase, hybrid, workfactor, armor);
    recipientset to = recipientsof(hybrid);
    FZ_CHECK(file.size() == encryptedsize(plain.size(), &to, passphrase, workfactor, armor),
             "encryptedsize predicts the file's size");
    bytes mutated = file;
    for (size_t i = 0; i < nmut; i++) {
        const mutation &m = muts[i];
        size_t pos = mutated.empty() ? 0 : m.pos % (mutated.size() + 1);
        size_t len = std::min(m.len, mutated.size() - pos);
        switch (m.kind) {
        case 0:
            if (pos < mutated.size())
                mutated[pos] ^= m.value;
            break;
        case 1:
            mutated.insert(mutated.begin() + pos, m.value);
            break;
        case 2:
            mutated.erase(mutated.begin() + pos, mutated.begin() + pos + len);
            break;
        case 3:
            mutated.resize(pos);
            break;
        case 4:
            mutated.insert(mutated.end(), len % 64, m.value);
            break;
        case 5: {
            bytes range(mutated.begin() + pos, mutated.begin() + pos + len);
            size_t at = m.value * mutated.size() / 256;
            mutated.insert(mutated.begin() + at, range.begin(), range.end());
            break;
        }
        }
    }

    // A mutation may also raise the work factor: skip what would be slow.
    int32_t factor = passphrase ? scryptfactor(mutated) : 0;
    if (factor > MAX_TRIED_WORK_FACTOR && factor <= MAX_WORK_FACTOR)
        return;
    outcome r = decrypt(mutated, passphrase);
    if (mutated == file) {
        FZ_CHECK(!r.err, "an untouched file decrypts");
        FZ_CHECK(r.out == plain, "an untouched file gives back the plaintext");
        outcome other = decrypt(mutated, !passphrase);
        FZ_CHECK(other.err && other.out.empty(), "the other method is refused");
    } else if (!r.err) {
        // Only a change that the armor layer undoes may decrypt: the armor
        // reader's own target judges which texts it accepts.
        FZ_CHECK(r.out == plain, "a changed file that decrypts gives the plaintext");
        bool f1 = false, f2 = false;
        bytes inner = unarmor(file, f1), changed = unarmor(mutated, f2);
        bool same = !f1 && !f2 && inner == changed;
        if (!same)
            fprintf(stderr, "forgery? a changed file of %zu bytes decrypted\n", mutated.size());
        FZ_CHECK(same, "a changed file does not decrypt");
    } else {
        checkreleased(r, plain);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    if (size == 0)
        return 0;
    if (data[0] % 2 == 0) {
        arbitrary(bytes(data + 1, data + size));
    } else {
        FuzzedDataProvider fdp(data + 1, size - 1);
        roundtrip(fdp);
    }
    return 0;
}
