// The encryption and decryption drivers over memory streams: exact sizes,
// round trips, identity matching, tampering and the failure messages.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "format_testutil.h"

using namespace ftest;

namespace {

// Built once from strerror so the expected messages match the text the drivers append for an
// allocation failure.
const std::string enomem = strerror(ENOMEM);

// Splits a file into its header text (through the MAC line) and the rest.
size_t headerend(const bytes &file)
{
    std::string s = tostr(file);
    size_t p = s.find("\n--- ");
    EXPECT_NE(p, std::string::npos);
    // Returns the offset just past the newline that ends the MAC line, that is, where the 16-byte
    // payload nonce starts.
    return s.find('\n', p + 1) + 1;
}

// Splits the first upto bytes into lines that keep their trailing newline; a final fragment
// without one is dropped, which the low-order test relies on to count only complete lines.
std::vector<std::string> lines(const bytes &file, size_t upto)
{
    std::vector<std::string> v;
    std::string s = tostr(bytes(file.begin(), file.begin() + upto));
    size_t a = 0, b;
    while ((b = s.find('\n', a)) != std::string::npos) {
        v.push_back(s.substr(a, b - a + 1));
        a = b + 1;
    }
    return v;
}

/// Encryption ///

TEST(Encipher, ExactSizesPerRecipient)
{
    std::vector<keypair> ks = {newkey(), newkey(), newkey()};
    for (size_t n = 1; n <= 3; n++) {
        outcome r = encrypt({}, pubs(std::vector<keypair>(ks.begin(), ks.begin() + n)));
        ASSERT_EQ(r.err, "");
        // Worked size for one recipient and empty plaintext: 22 (version line) + 54 + 44 (stanza)
        // + 48 (MAC line) + 16 (nonce) + 16 (tag of the empty final chunk) = 200; each further
        // recipient adds one 98-byte stanza.
        EXPECT_EQ(r.out.size(), 200 + 98 * (n - 1));
        std::vector<std::string> ls = lines(r.out, headerend(r.out));
        // Version line, two lines per stanza, and the MAC line.
        ASSERT_EQ(ls.size(), 2 + 2 * n);
        EXPECT_EQ(ls[0], "age-encryption.org/v1\n");
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(ls[1 + 2 * i].size(), 54u);
            EXPECT_EQ(ls[1 + 2 * i].compare(0, 10, "-> X25519 "), 0);
            EXPECT_EQ(ls[2 + 2 * i].size(), 44u);
        }
        EXPECT_EQ(ls.back().size(), 48u);  // "--- " + 43 + "\n"
        // The MAC is written as 43 unpadded Base64 characters, so no '=' may appear.
        EXPECT_EQ(ls.back().find('='), std::string::npos);
    }
}

TEST(Encipher, NoRecipientsGivesAHeaderNobodyOpens)
{
    keypair k = newkey();
    outcome r = encrypt({}, bytes());
    ASSERT_EQ(r.err, "");
    // With no stanza the file is 22 (version) + 48 (MAC line) + 16 (nonce) + 16 (empty final chunk
    // tag) = 102 bytes.
    EXPECT_EQ(r.out.size(), 22u + 48 + 16 + 16);
    EXPECT_EQ(decrypt(r.out, secrets({k})).err, "no identity matched any of the recipients");
}

// The one real work-factor-18 round trip: the size needs the two digits.
TEST(Encipher, PassphraseAtWorkFactor18)
{
    outcome r = encrypt_pass({}, "correct horse", 18);
    ASSERT_EQ(r.err, "");
    // 182 = 22 + 36 (scrypt line: "-> scrypt ", 22 salt characters, " 18\n") + 44 (body) + 48 (MAC
    // line) + 16 + 16; encryptedsize takes plaintext length, recipients, passphrase flag, work
    // factor and armor.
    EXPECT_EQ(r.out.size(), 182u);
    EXPECT_EQ(encryptedsize(0, nullptr, 1, 18, 0), 182u);
    std::vector<std::string> ls = lines(r.out, headerend(r.out));
    ASSERT_EQ(ls.size(), 4u);
    EXPECT_EQ(ls[1].size(), 36u);
    EXPECT_EQ(ls[1].compare(0, 10, "-> scrypt "), 0);
    EXPECT_EQ(ls[1].substr(32), " 18\n");
    EXPECT_EQ(ls[2].size(), 44u);
    outcome d = decrypt_pass(r.out, "correct horse");
    EXPECT_EQ(d.err, "");
    EXPECT_TRUE(d.out.empty());
}

TEST(Encipher, ArmoredOutputHasTheMarkerLines)
{
    keypair k = newkey();
    for (size_t n : {0, 1, 12288 - 200, 70000}) {
        bytes plain = pattern(n);
        outcome r = encrypt(plain, pubs({k}), 1);
        ASSERT_EQ(r.err, "");
        std::string s = tostr(r.out);
        // 68 is the 35-byte begin line plus the 33-byte end line, so the body is what lies between
        // them.
        ASSERT_GT(s.size(), 68u);
        EXPECT_EQ(s.substr(0, 35), "-----BEGIN AGE ENCRYPTED FILE-----\n");
        EXPECT_EQ(s.substr(s.size() - 33), "-----END AGE ENCRYPTED FILE-----\n");
        std::string body = s.substr(35, s.size() - 68);
        for (size_t a = 0; a < body.size();) {
            size_t b = body.find('\n', a);
            ASSERT_NE(b, std::string::npos);
            // Every body line but the last must hold exactly 64 characters; the last may be
            // shorter.
            if (b + 1 < body.size()) {
                EXPECT_EQ(b - a, 64u) << "at " << a;
            }
            a = b + 1;
        }
        EXPECT_EQ(decrypt(r.out, secrets({k})).out, plain);
    }
}

TEST(Encipher, FreshKeysNoncesAndSharesEveryTime)
{
    keypair k = newkey();
    bytes plain = pattern(70000);
    // The same key is listed twice, so each file has two stanzas for one recipient and both files
    // are compared line by line.
    outcome a = encrypt(plain, pubs({k, k}));
    outcome b = encrypt(plain, pubs({k, k}));
    ASSERT_EQ(a.err, "");
    ASSERT_EQ(b.err, "");
    ASSERT_EQ(a.out.size(), b.out.size());
    std::vector<std::string> la = lines(a.out, headerend(a.out)), lb = lines(b.out, headerend(b.out));
    // The same recipient twice in one file: two different stanzas.
    EXPECT_NE(la[1], la[3]);
    EXPECT_NE(la[2], la[4]);
    for (size_t i = 1; i < la.size(); i++)
        EXPECT_NE(la[i], lb[i]) << "line " << i;
    // The 16 bytes right after the header are the payload nonce, the next 16 start the first
    // chunk, and the last 16 are the final chunk's tag.
    size_t h = headerend(a.out);
    EXPECT_NE(bytes(a.out.begin() + h, a.out.begin() + h + 16),
              bytes(b.out.begin() + h, b.out.begin() + h + 16));
    // Every chunk differs: compare the first and the last 16 bytes.
    EXPECT_NE(bytes(a.out.begin() + h + 16, a.out.begin() + h + 32),
              bytes(b.out.begin() + h + 16, b.out.begin() + h + 32));
    EXPECT_NE(bytes(a.out.end() - 16, a.out.end()), bytes(b.out.end() - 16, b.out.end()));
}

TEST(Encipher, LowOrderRecipientFailsAfterTheFirstLine)
{
    // u = 0 and u = 1 as recipient keys: the first, valid stanza is written, then the bad one
    // fails while its first line is already out.
    uint8_t zero[32] = {0}, one[32] = {1};
    for (const uint8_t *bad : {zero, one}) {
        keypair k = newkey();
        bytes rs = pubs({k});
        rs.insert(rs.end(), bad, bad + 32);
        outcome r = encrypt({}, rs);
        EXPECT_EQ(r.err, "failed to generate header: curve25519 low order point");
        std::vector<std::string> ls = lines(r.out, r.out.size());
        ASSERT_EQ(ls.size(), 4u);  // version, first stanza, the bad stanza's first line
        EXPECT_EQ(ls[3].compare(0, 10, "-> X25519 "), 0);
    }
}

// Each row arms the n-th call of one fault class; the messages show the order of random draws:
// file key first, then the ephemeral secret or scrypt salt, then the payload nonce.
TEST(Encipher, FailuresOfRandomnessAndOutput)
{
    keypair k = newkey();
    struct row {
        int cls;
        long n;
        int armor;
        bool pass;
        std::string msg;
    } rows[] = {
        {FAULT_RANDOM, 1, 0, false, "failed to generate file key"},
        {FAULT_RANDOM, 2, 0, false, "failed to generate header: failed to generate ephemeral secret"},
        {FAULT_RANDOM, 3, 0, false, "failed to encrypt: failed to generate payload nonce"},
        {FAULT_RANDOM, 2, 0, true, "failed to generate header: scrypt: failed to generate salt"},
        {FAULT_RANDOM, 3, 0, true, "failed to encrypt: failed to generate payload nonce"},
        // scrypt's table is the first allocation on the passphrase path.
        {FAULT_ALLOC, 1, 0, true, "failed to generate header: scrypt: " + enomem},
        // The armor begin line is the first write to the growing stream.
        {FAULT_ALLOC, 1, 1, false, "failed to generate header: " + enomem},
        // A small file is written by the final flush alone.
        {FAULT_ALLOC, 1, 0, false, "failed to encrypt: " + enomem},
    };
    for (const row &w : rows) {
        fault_arm(w.cls, w.n, ENOMEM);
        outcome r = w.pass ? encrypt_pass(pattern(10), "pw", 2, w.armor)
                           : encrypt(pattern(10), pubs({k}), w.armor);
        // Disarmed straight after the call, before any expectation, so later rows and tests run
        // without the fault.
        fault_arm(w.cls, 0, 0);
        EXPECT_EQ(r.err, w.msg) << w.cls << " " << w.n;
    }
}

/// Round trips ///

TEST(RoundTrip, RecipientsAcrossChunkBoundaries)
{
    keypair k = newkey();
    for (size_t n : {0, 1, 65535, 65536, 65537, 131072, 131073, 5 * 1048576 + 3}) {
        bytes plain = pattern(n, (uint32_t)n);
        // Plaintext is cut into 65536-byte chunks and empty plaintext still has one empty final
        // chunk: 0 gives 1, 65536 gives 1, 65537 gives 2.
        size_t chunks = n == 0 ? 1 : (n + 65535) / 65536;
        for (int armor : {0, 1}) {
            outcome e = encrypt(plain, pubs({k}), armor);
            ASSERT_EQ(e.err, "");
            if (!armor) {
                // For example n = 65537 gives 184 + 65537 + 2 * 16 bytes: one 16-byte tag per
                // chunk on top of the fixed 184.
                EXPECT_EQ(e.out.size(), 200 - 16 + n + 16 * chunks) << n;
            }
            // A recipient set holds X25519 keys with their count and hybrid keys with their count.
            recipientset one = {k.pub, 1, nullptr, 0};
            EXPECT_EQ(e.out.size(), encryptedsize(n, &one, 0, 0, armor)) << n << " armor " << armor;
            outcome d = decrypt(e.out, secrets({k}));
            ASSERT_EQ(d.err, "") << n << " armor " << armor;
            EXPECT_TRUE(d.out == plain) << n << " armor " << armor;
        }
    }
}

// The two-step encryption with the incremental writer, and the header
// reader with the incremental reader, against the one-pass drivers: each
// reads what the other writes, to recipients and to a passphrase, armored
// or not.
TEST(RoundTrip, PiecewiseWriterAndReaderMeetTheOnePassDrivers)
{
    keypair k = newkey();
    bytes recipients = pubs({k});
    recipientset r = {recipients.data(), 1, nullptr, 0};
    keyring ids = x25519ring(secrets({k}));
    identityset set = ids.set();
    for (size_t n : {0, 65536, 3 * 65536 + 5}) {
        bytes plain = pattern(n, 11);
        for (const char *pass : {static_cast<const char *>(nullptr), "pw"}) {
            for (int armor : {0, 1}) {
                SCOPED_TRACE(std::to_string(n) + (pass ? " passphrase" : " recipient") +
                             (armor ? " armored" : ""));
                // The writer path runs beginencipher, which writes the header and yields the file
                // key, then plwriter in 4000-byte pieces that straddle chunk boundaries,
                // plwfinish, and endencipher only when nothing failed; the writer is freed on
                // every path.
                outcome e = run(bytes(), true, armor, [&](ibuf *, obuf *out) -> const char * {
                    uint8_t key[32];
                    const char *err = beginencipher(out, pass ? nullptr : &r, pass, 2, key);
                    if (err)
                        return err;
                    plwriter *pw = new plwriter;
                    plwinit(pw, out, key);
                    for (size_t at = 0; at < n && !err; at += 4000)
                        if (plwrite(pw, plain.data() + at, std::min<size_t>(4000, n - at)) < 0)
                            err = eget();
                    if (!err)
                        err = plwfinish(pw);
                    plwfree(pw);
                    delete pw;
                    return err ? err : endencipher(out);
                });
                ASSERT_EQ(e.err, "");
                EXPECT_EQ(e.out.size(), encryptedsize(n, pass ? nullptr : &r, pass != nullptr, 2,
                                                      armor));
                outcome d = pass ? decrypt_pass(e.out, pass) : decrypt(e.out, ids);
                ASSERT_EQ(d.err, "");
                EXPECT_TRUE(d.out == plain);

                bytes file = pass ? encrypt_pass(plain, pass, 2, armor).out
                                  : encrypt(plain, r, armor).out;
                outcome v = run(file, false, 0, [&](ibuf *in, obuf *out) -> const char * {
                    uint8_t key[32];
                    const char *err = decipherheader(in, &set, pass, key);
                    if (err)
                        return err;
                    plreader *pl = new plreader;
                    plinit(pl, in, key);
                    // The caller's copy of the key is wiped straight after plinit, so the reader
                    // must not depend on it afterwards.
                    wipe(key, sizeof key);
                    const uint8_t *p;
                    int64_t got;
                    // plview hands out a view of the next plaintext with its length, 0 at the end
                    // and a negative value on failure.
                    while ((got = plview(pl, &p)) > 0)
                        bwrite(out, p, static_cast<uint64_t>(got));
                    err = got < 0 ? eget() : nullptr;
                    plfree(pl);
                    delete pl;
                    return err;
                });
                ASSERT_EQ(v.err, "");
                EXPECT_TRUE(v.out == plain);
            }
        }
    }
    // The header reader's refusals are the drivers' own.
    bytes file = encrypt(pattern(10), r).out;
    uint8_t key[32];
    // A passphrase given to the header reader for a recipient file must fail with the same message
    // as decrypt_pass.
    outcome wrong = run(file, false, 0, [&](ibuf *in, obuf *) {
        return decipherheader(in, &set, "pw", key);
    });
    EXPECT_EQ(wrong.err, decrypt_pass(file, "pw").err);
}

TEST(RoundTrip, PassphrasesIncludingTheEmptyOne)
{
    // The empty passphrase and one with non-ASCII UTF-8 bytes are both valid inputs.
    for (const char *pass : {"", "pw", "a much longer passphrase with spaces and \xc3\xa9"}) {
        for (size_t n : {0, 65536, 131073}) {
            bytes plain = pattern(n);
            for (int armor : {0, 1}) {
                outcome e = encrypt_pass(plain, pass, 4, armor);
                ASSERT_EQ(e.err, "");
                EXPECT_EQ(e.out.size(), encryptedsize(n, nullptr, 1, 4, armor));
                outcome d = decrypt_pass(e.out, pass);
                ASSERT_EQ(d.err, "") << pass << " " << n;
                EXPECT_TRUE(d.out == plain);
            }
        }
    }
}

TEST(RoundTrip, MatchingIdentityInAnyPosition)
{
    std::vector<keypair> rs = {newkey(), newkey(), newkey()};
    keypair stranger = newkey();
    bytes plain = pattern(1000);
    outcome e = encrypt(plain, pubs(rs));
    ASSERT_EQ(e.err, "");
    for (const keypair &k : rs) {
        // Alone, and last behind an identity that matches nothing.
        for (const bytes &ids : {secrets({k}), secrets({stranger, k}), secrets({k, stranger})}) {
            outcome d = decrypt(e.out, ids);
            ASSERT_EQ(d.err, "");
            EXPECT_EQ(d.out, plain);
        }
    }
    EXPECT_EQ(decrypt(e.out, secrets({stranger})).err, "no identity matched any of the recipients");
    EXPECT_EQ(decrypt(e.out, bytes()).err, "no identity matched any of the recipients");
}

/// Hybrid post-quantum recipients ///

const std::string MIX = "post-quantum recipients cannot be mixed with X25519 recipients or a "
                        "passphrase: the file would be no stronger than X25519";

// Concatenates the 1216-byte hybrid recipient keys in order.
bytes pqrecipients(const std::vector<const pqidentity *> &ids)
{
    bytes b;
    for (const pqidentity *id : ids)
        b.insert(b.end(), id->recipient, id->recipient + 1216);
    return b;
}

keyring ring(const std::vector<keypair> &xs, const std::vector<pqidentity> &pqs)
{
    keyring r;
    r.x25519 = xs;
    r.pq = pqs;
    return r;
}

// Each identity is tried on stanzas of its own type only: an X25519
// identity never opens a file to hybrid recipients.
TEST(Hybrid, RoundTripsSizesAndIdentityTypes)
{
    pqidentity a = newpq(), b = newpq(), stranger = newpq();
    keypair x = newkey();
    bytes keys = pqrecipients({&a, &b});
    recipientset r = {nullptr, 0, keys.data(), 2};
    for (size_t n : {0, 65536, 65537}) {
        bytes plain = pattern(n, (uint32_t)n + 3);
        size_t chunks = n == 0 ? 1 : (n + 65535) / 65536;
        for (int armor : {0, 1}) {
            SCOPED_TRACE(std::to_string(n) + " armor " + std::to_string(armor));
            outcome e = encrypt(plain, r, armor);
            ASSERT_EQ(e.err, "");
            EXPECT_EQ(e.out.size(), encryptedsize(n, &r, 0, 0, armor));
            if (!armor) {
                // 70 is the version and MAC lines; each hybrid stanza is 1557 bytes (an
                // 18-character type prefix, 1494 Base64 characters of the 1120-byte share,
                // newline, and a 44-byte body line), then nonce and tags.
                EXPECT_EQ(e.out.size(), 70 + 2 * 1557 + 16 + n + 16 * chunks);
            }
            // The second recipient's identity alone opens the file, and a matching hybrid identity
            // works behind a stranger even with an X25519 identity present.
            EXPECT_EQ(decrypt(e.out, ring({}, {b})).out, plain);
            outcome d = decrypt(e.out, ring({x}, {stranger, a}));
            EXPECT_EQ(d.err, "");
            EXPECT_EQ(d.out, plain);
            EXPECT_EQ(decrypt(e.out, ring({x}, {stranger})).err,
                      "no identity matched any of the recipients");
        }
    }
}

TEST(Hybrid, MixesAreRefusedBeforeAnythingIsWritten)
{
    pqidentity a = newpq();
    keypair x = newkey();
    bytes plain = pattern(10);
    recipientset mixed = {x.pub, 1, a.recipient, 1}, pqonly = {nullptr, 0, a.recipient, 1},
                 xonly = {x.pub, 1, nullptr, 0};
    outcome e = encrypt(plain, mixed);
    EXPECT_EQ(e.err, MIX);
    EXPECT_TRUE(e.out.empty());
    auto withpass = [&](const recipientset &r) {
        return run(plain, true, 0, [&](ibuf *in, obuf *out) {
            // A recipient set together with a passphrase goes through encipher directly.
            return encipher(in, out, &r, "pw", 2);
        });
    };
    e = withpass(pqonly);
    EXPECT_EQ(e.err, MIX);
    EXPECT_TRUE(e.out.empty());
    e = withpass(xonly);
    EXPECT_EQ(e.err, "a passphrase cannot be combined with recipients");
    EXPECT_TRUE(e.out.empty());
    // Any single kind alone, only X25519, only hybrid or only a passphrase, yields no error.
    EXPECT_EQ(recipientmix(0, 3, 0), nullptr);
    EXPECT_EQ(recipientmix(3, 0, 0), nullptr);
    EXPECT_EQ(recipientmix(0, 0, 1), nullptr);
}

// Files that other tools wrote to both types are read: each identity
// finds its own stanza.
TEST(Hybrid, FilesMixingTypesAreRead)
{
    pqidentity a = newpq();
    keypair x = newkey();
    handfile hf;
    // The grease stanza has an empty body line; both real stanzas wrap the same file key.
    hf.header += hf.x25519(x.pub) + "-> grease\n\n" + hf.pq(a.recipient);
    bytes plain = pattern(1000, 4);
    bytes file = hf.file(plain);
    EXPECT_EQ(decrypt(file, ring({x}, {})).out, plain);
    EXPECT_EQ(decrypt(file, ring({}, {a})).out, plain);
    EXPECT_EQ(decrypt(file, ring({newkey()}, {newpq()})).err,
              "no identity matched any of the recipients");
}

// A hybrid stanza with a low-order X25519 share fails the header for a
// hybrid identity; an X25519 identity never tries it.
TEST(Hybrid, LowOrderShareIsAHeaderFailure)
{
    pqidentity a = newpq();
    keypair x = newkey();
    handfile hf;
    uint8_t enc[1120], body[32];
    ASSERT_EQ(pqwrap(enc, body, a.recipient, hf.filekey), 0);
    // Zeroing the last 32 bytes of the 1120-byte encapsulation makes its X25519 share all zero.
    memset(enc + 1088, 0, 32);
    hf.header += hf.x25519(x.pub) + "-> mlkem768x25519 " + b64(enc, 1120) + "\n" +
                 b64(body, 32) + "\n";
    bytes file = hf.file(pattern(10));
    EXPECT_EQ(decrypt(file, ring({}, {a})).err,
              "failed to match identity: curve25519 low order point");
    // The X25519 stanza comes first and opens, so the damaged hybrid stanza is never tried by that
    // identity.
    EXPECT_EQ(decrypt(file, ring({x}, {})).err, "");
}

/// Decryption: which entry point, which stanza ///

// A scrypt stanza with the given work factor; its body is never opened
// when the tests expect a refusal first.
std::string scryptstanzatext(int wf)
{
    uint8_t salt[16], body[32];
    randombuf(salt, 16);
    randombuf(body, 32);
    // Salt and body are random, so the stanza never opens for any passphrase.
    return "-> scrypt " + b64(salt, 16) + " " + std::to_string(wf) + "\n" + b64(body, 32) + "\n";
}

TEST(Decipher, EntryPointMismatch)
{
    keypair k = newkey();
    outcome pf = encrypt_pass(pattern(5), "pw", 2);
    outcome xf = encrypt(pattern(5), pubs({k}));
    EXPECT_EQ(decrypt(pf.out, secrets({k})).err,
              "file is passphrase-encrypted; use the *_passphrase functions");
    EXPECT_EQ(decrypt_pass(xf.out, "pw").err,
              "no scrypt recipient found (file is not passphrase-encrypted)");
}

TEST(Decipher, WrongPassphrase)
{
    outcome e = encrypt_pass(pattern(5), "secret", 2);
    for (const char *wrong : {"secret ", "Secret", "", "secre"}) {
        outcome d = decrypt_pass(e.out, wrong);
        EXPECT_EQ(d.err, "incorrect passphrase");
        EXPECT_TRUE(d.out.empty());
    }
}

TEST(Decipher, WorkFactorAbove22IsRefusedBeforeAnyScryptWork)
{
    handfile f;
    f.header += scryptstanzatext(23);
    bytes file = f.file(pattern(5));
    // No scrypt table is allocated: the passphrase path allocates exactly
    // what the identity path, which never runs scrypt, allocates.
    fault_arm(FAULT_ALLOC, 0, 0);
    // The identity path never runs scrypt; its allocation count serves as the baseline.
    EXPECT_EQ(decrypt(file, secrets({newkey()})).err,
              "file is passphrase-encrypted; use the *_passphrase functions");
    long base = fault_calls(FAULT_ALLOC);
    fault_arm(FAULT_ALLOC, 0, 0);
    EXPECT_EQ(decrypt_pass(file, "pw").err, "scrypt work factor is too large");
    // Refusing work factor 23 must allocate nothing beyond that baseline, so no scrypt table is
    // made.
    EXPECT_EQ(fault_calls(FAULT_ALLOC), base);
    // 9999 parses and is refused the same way.
    handfile g;
    g.header += scryptstanzatext(9999);
    EXPECT_EQ(decrypt_pass(g.file({}), "pw").err, "scrypt work factor is too large");
}

TEST(Decipher, ScryptFailureIsReportedUnchanged)
{
    outcome e = encrypt_pass(pattern(5), "pw", 2);
    fault_arm(FAULT_ALLOC, 2, ENOMEM);  // the first is the capture area
    outcome d = decrypt_pass(e.out, "pw");
    fault_arm(FAULT_ALLOC, 0, 0);
    EXPECT_EQ(d.err, "scrypt: " + enomem);
}

TEST(Decipher, ScryptMustBeTheOnlyStanza)
{
    keypair k = newkey();
    handfile f;
    uint8_t wk[32], salt[16], full[44], body[32];
    // A real scrypt stanza for f's file key, so that only the rule refuses.
    randombuf(salt, 16);
    // The scrypt salt is the 28-byte label followed by the 16 random salt bytes; the derived key
    // wraps f's file key into the 32-byte body.
    memcpy(full, age_scrypt_label, 28);
    memcpy(full + 28, salt, 16);
    ASSERT_EQ(scryptkey(wk, "pw", full, 2), nullptr);
    keyenc(wk, f.filekey, body);
    std::string sc = "-> scrypt " + b64(salt, 16) + " 2\n" + b64(body, 32) + "\n";
    // The scrypt stanza paired with grease, with an X25519 stanza, or with a second copy of
    // itself, each in both orders, must be refused by both entry points.
    std::string others[] = {"-> grease\n\n", f.x25519(k.pub), sc};
    for (const std::string &other : others) {
        for (bool first : {true, false}) {
            handfile g = f;
            g.header += first ? sc + other : other + sc;
            bytes file = g.file(pattern(5));
            const char *msg = "invalid input: scrypt recipient is not the only one";
            EXPECT_EQ(decrypt(file, secrets({k})).err, msg);
            EXPECT_EQ(decrypt_pass(file, "pw").err, msg);
        }
    }
    // Alone, the same stanza opens.
    handfile g = f;
    g.header += sc;
    EXPECT_EQ(decrypt_pass(g.file(pattern(5)), "pw").out, pattern(5));
}

TEST(Decipher, LowOrderShareEndsDecryptionUntilAStanzaHasOpened)
{
    keypair k = newkey(), other = newkey();
    // 43 'A' characters decode to 32 zero bytes, so this stanza carries the all-zero share.
    std::string low = "-> X25519 " + std::string(43, 'A') + "\n" + std::string(43, 'A') + "\n";
    handfile f;
    f.header += low + f.x25519(k.pub);
    EXPECT_EQ(decrypt(f.file(pattern(5)), secrets({k})).err,
              "failed to match identity: curve25519 low order point");
    // Once a stanza has opened, later stanzas are parsed but not tried.
    handfile g;
    g.header += g.x25519(k.pub) + low;
    // The first identity cannot open the first stanza; the second can, and the low-order stanza
    // after it is then not tried.
    outcome d = decrypt(g.file(pattern(5)), secrets({other, k}));
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(d.out, pattern(5));
}

TEST(Decipher, CaptureFailure)
{
    keypair k = newkey();
    outcome e = encrypt(pattern(5), pubs({k}));
    // A small header is copied out once, at the end of the capture.
    fault_arm(FAULT_ALLOC, 1, ENOMEM);
    outcome d = decrypt(e.out, secrets({k}));
    fault_arm(FAULT_ALLOC, 0, 0);
    EXPECT_EQ(d.err, "failed to decrypt: error parsing header: " + enomem);
    EXPECT_TRUE(d.out.empty());
}

TEST(Decipher, OutputFailures)
{
    keypair k = newkey();
    // Small plaintext: the final flush is the first write, and its failure
    // comes without context. A full chunk goes out from inside the payload
    // decryptor and is reported with it.
    struct row {
        size_t n;
        std::string msg;
    } rows[] = {{5, enomem}, {70000, "failed to decrypt: " + enomem}};
    for (const row &w : rows) {
        outcome e = encrypt(pattern(w.n), pubs({k}));
        // The second allocation is the first write of decrypted output.
        fault_arm(FAULT_ALLOC, 2, ENOMEM);  // after the capture area
        outcome d = decrypt(e.out, secrets({k}));
        fault_arm(FAULT_ALLOC, 0, 0);
        EXPECT_EQ(d.err, w.msg);
    }
}

/// Tampering ///

// Maps a Base64 character to the one 16 places further on: the low four
// bits, which a final character may be required to leave zero, stay.
char shift16(char c)
{
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char *p = strchr(a, c);
    // Adding 16 modulo 64 changes only the top two of the six bits, for example 'A' becomes 'Q';
    // characters outside the alphabet give 0, and the c test excludes NUL, which strchr would
    // match at the terminator.
    return p && c ? a[(p - a + 16) % 64] : 0;
}

TEST(Tampering, AnyChangedHeaderByteFailsTheMac)
{
    keypair k = newkey(), other = newkey();
    handfile f;
    std::string first = f.x25519(k.pub);
    // Besides two X25519 stanzas the header has an unrecognised stanza with arguments, a full
    // 64-character body line and a short final body line, so every kind of header character gets
    // changed.
    f.header += first + f.x25519(other.pub) + "-> grease-x a1 B/2\n" + std::string(64, 'g') +
                "\n" + "abcdefghQQ\n";
    bytes file = f.file(pattern(100));
    ASSERT_EQ(decrypt(file, secrets({k})).err, "");
    // Everything after the stanza that opens, through the MAC itself.
    size_t from = 22 + first.size(), to = headerend(file) - 1;
    int changed = 0;
    for (size_t p = from; p < to; p++) {
        char c = shift16((char)file[p]);
        if (!c)
            continue;
        bytes t = file;
        t[p] = (uint8_t)c;
        outcome d = decrypt(t, secrets({k}));
        EXPECT_EQ(d.err, "failed to decrypt: bad header MAC") << "byte " << p;
        EXPECT_TRUE(d.out.empty());
        changed++;
    }
    // Characters not in the Base64 alphabet, such as spaces, newlines, '-' and '>', are skipped
    // and not counted.
    EXPECT_EQ(changed, 221);  // every Base64 or type character there
}

TEST(Tampering, HeaderAndPayloadTable)
{
    keypair k = newkey();
    handfile f;
    f.header += f.x25519(k.pub);
    bytes plain = pattern(65536 + 100);
    bytes full = f.file(plain);
    bytes head = f.head();
    // sealchunk takes the payload key, chunk index, final flag and plaintext; c0last is chunk 0
    // wrongly marked final.
    bytes c0 = sealchunk(f.plkey, 0, 0, bytes(plain.begin(), plain.begin() + 65536));
    bytes c0last = sealchunk(f.plkey, 0, 1, bytes(plain.begin(), plain.begin() + 65536));
    bytes c1 = sealchunk(f.plkey, 1, 1, bytes(plain.begin() + 65536, plain.end()));
    // head is the header plus the 16-byte payload nonce, which the truncation rows below cut into.
    size_t hl = headerend(full);
    const std::string auth = "failed to decrypt: failed to decrypt and authenticate payload";

    auto cat = [](std::initializer_list<bytes> parts) {
        bytes b;
        for (const bytes &p : parts)
            append(b, p);
        return b;
    };
    struct row {
        const char *what;
        bytes file;
        std::string msg;
        size_t released;  // plaintext bytes handed on before the failure
    } rows[] = {
        {"intact", full, "", plain.size()},
        {"last byte cut", bytes(full.begin(), full.end() - 1), auth, 65536},
        {"cut inside the first chunk", bytes(full.begin(), full.begin() + hl + 16 + 1000), auth, 0},
        {"last chunk removed", cat({head, c0}),
         "failed to decrypt: format error: payload ends without a final chunk", 65536},
        {"byte appended", cat({full, {0}}), auth, 65536},
        {"chunk appended", cat({full, c1}), auth, 65536},
        {"empty final chunk after a full one",
         cat({head, c0, sealchunk(f.plkey, 1, 1, {})}),
         "failed to decrypt: format error: final chunk is empty", 65536},
        {"final flag on the first of two chunks", cat({head, c0last, c1}),
         "failed to decrypt: format error: data after the final chunk", 65536},
        {"chunks swapped", cat({head, c1, c0}), auth, 0},
        {"tag byte changed", [&] { bytes t = full; t[t.size() - 3] ^= 1; return t; }(), auth,
         65536},
        {"ends after the nonce", head, auth, 0},
        {"ends after the MAC line", bytes(head.begin(), head.end() - 16),
         "error parsing header: payload nonce is too short", 0},
        {"nonce cut short", bytes(head.begin(), head.end() - 1),
         "error parsing header: payload nonce is too short", 0},
        {"MAC line cut", bytes(head.begin(), head.end() - 20),
         "failed to decrypt: error parsing header: invalid header MAC", 0},
        {"header cut before ---", bytes(head.begin(), head.begin() + 22 + 98),
         "error parsing header: invalid stanza", 0},
        {"empty input", {}, "error parsing header: invalid version line", 0},
    };
    for (const row &w : rows) {
        outcome d = decrypt(w.file, secrets({k}));
        EXPECT_EQ(d.err, w.msg) << w.what;
        EXPECT_EQ(d.out.size(), w.released) << w.what;
        // Whatever was released before a failure must be a prefix of the plaintext.
        EXPECT_TRUE(std::equal(d.out.begin(), d.out.end(), plain.begin())) << w.what;
    }
}

TEST(Tampering, AddingOrRemovingAnUnrecognisedStanza)
{
    keypair k = newkey();
    handfile a;
    a.header += a.x25519(k.pub);
    // The copy shares file key, nonce and payload, so the two files differ only in the grease
    // stanza and the MAC line.
    handfile b = a;  // same file key, nonce and payload
    b.header += "-> grease\n\n";
    bytes fa = a.file(pattern(5)), fb = b.file(pattern(5));
    size_t ha = headerend(fa), hb = headerend(fb);
    // Each file with the other's MAC line.
    bytes removed = fa, added = fb;
    // The last 44 bytes of each header are the 43 MAC characters and the newline, so only the MAC
    // encoding is swapped.
    std::copy(fb.begin() + hb - 44, fb.begin() + hb, removed.begin() + ha - 44);
    std::copy(fa.begin() + ha - 44, fa.begin() + ha, added.begin() + hb - 44);
    EXPECT_EQ(decrypt(fa, secrets({k})).err, "");
    EXPECT_EQ(decrypt(fb, secrets({k})).err, "");
    EXPECT_EQ(decrypt(removed, secrets({k})).err, "failed to decrypt: bad header MAC");
    EXPECT_EQ(decrypt(added, secrets({k})).err, "failed to decrypt: bad header MAC");
}

}  // namespace
