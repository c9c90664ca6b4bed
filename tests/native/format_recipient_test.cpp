// The header writer and its MAC, the payload key, the file-key wrap, the
// X25519, scrypt and hybrid stanzas, and the recipient and identity strings.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "format_testutil.h"

using namespace ftest;

namespace {

// A header writer over a memory stream; text() is what it has written.
struct writer {
    // fd is the memory stream that collects the output, and h is the header state that text is
    // written through.
    int32_t fd;
    hdr h;
    // The shared output buffer is pointed at a new memory stream and emptied, with armor off,
    // before hdrinit binds the header state to the file key and that buffer.
    writer(const uint8_t filekey[16])
    {
        eclear();
        fd = memopen_write();
        outbuf().fd = fd;
        outbuf().fill = 0;
        outbuf().armor = 0;
        hdrinit(&h, filekey, &outbuf());
    }
    // outbuf() is shared by every writer, so the whole buffer record is wiped before the stream is
    // closed.
    ~writer()
    {
        wipe(&outbuf(), sizeof(obuf));
        memclose(fd);
    }
    // bflush must run first: bytes still held in the output buffer would otherwise be missing from
    // memdata. A null pointer from memdata yields "".
    std::string text()
    {
        bflush(&outbuf());
        uint64_t n;
        uint8_t *p = memdata(fd, &n);
        return p ? std::string((const char *)p, n) : "";
    }
};

// A stanza parsed back from text.
stanza reparse(const std::string &text)
{
    bytes data = tobytes(text);
    int32_t fd = memopen_read(data.data(), data.size());
    // The shared input buffer is set up on this text and released before returning.
    ibinit(&inbuf(), fd);
    inbuf().armor = ARMOR_PLAIN;  // a stanza alone: "->" first would mean armor
    stanza st;
    // end starts at 1, so the check below shows that getstanza cleared it on a real stanza.
    int end = 1;
    EXPECT_EQ(getstanza(&inbuf(), &st, &end), nullptr) << text;
    EXPECT_EQ(end, 0);
    ibfree(&inbuf());
    memclose(fd);
    return st;
}

// A stanza's key step: its identity recovers the file key, another leaves
// the output untouched, and neither finds the stanza unusable.
template <class Part, class Id>
void opensforone(int (*getkey)(uint8_t *, const Part *, const Id *, const char **),
                 const Part *part, const Id *right, const Id *wrong, const uint8_t fk[16])
{
    // got starts zeroed, and err starts null, so any value getkey sets shows up.
    uint8_t got[16] = {0};
    const char *err = nullptr;
    // The right identity returns 1, leaves err null and yields the file key.
    EXPECT_EQ(getkey(got, part, right, &err), 1);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(tohex(got, 16), tohex(fk, 16));
    // got is zeroed again so the wrong identity's result can be checked byte by byte.
    memset(got, 0, 16);
    // The wrong identity returns 0 with err still null, which marks "not ours" rather than
    // "unusable", and leaves got as 32 zero hex digits.
    EXPECT_EQ(getkey(got, part, wrong, &err), 0);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(tohex(got, 16), std::string(32, '0'));
}

/// Header writer and MAC ///

TEST(HeaderWriter, MacCoversExactlyTheWrittenBytes)
{
    uint8_t fk[16];
    randombuf(fk, 16);
    writer w(fk);
    // Pieces are formatted printf-style and sent in order.
    ASSERT_EQ(hdrappend(&w.h, "%s\n", age_version_line), nullptr);
    ASSERT_EQ(hdrappend(&w.h, "-> grease %s %d\n", "x", -7), nullptr);
    // "---" has no newline; the MAC covers the header through these three characters.
    ASSERT_EQ(hdrappend(&w.h, "---"), nullptr);
    char m[44] = {0};
    uint64_t mlen = 0;
    // 43 characters is a 32-byte tag in unpadded base64: 30 bytes give 40 characters and the last
    // 2 give 3.
    hdrfinish(&w.h, m, &mlen);
    EXPECT_EQ(mlen, 43u);
    EXPECT_EQ(m[43], 0);  // no terminator written
    std::string text = w.text();
    EXPECT_EQ(text, "age-encryption.org/v1\n-> grease x -7\n---");
    uint8_t tag[32];
    // mac() over the collected output must reproduce the tag hdrfinish returned, so the MAC input
    // was exactly the bytes that were written.
    mac((const uint8_t *)text.data(), text.size(), fk, tag);
    EXPECT_EQ(b64(tag, 32), std::string(m, 43));
    // Independently: HMAC-SHA-256 under HKDF(file key, "", "header").
    uint8_t mk[32], ref[32];
    // The key comes from HKDF-SHA-256 over the file key with no salt and the label "header";
    // HMAC-SHA-256 of the text under that key must equal mac()'s tag.
    hkdfsha256(fk, 16, nullptr, 0, "header", 6, mk);
    hmacsha256(mk, 32, text.data(), (uint32_t)text.size(), ref);
    EXPECT_EQ(tohex(tag, 32), tohex(ref, 32));
    // Any changed byte changes the MAC.
    for (size_t i = 0; i < text.size(); i++) {
        std::string t = text;
        t[i] ^= 1;
        mac((const uint8_t *)t.data(), t.size(), fk, tag);
        EXPECT_NE(b64(tag, 32), std::string(m, 43)) << i;
    }
    // The record reads as zeros afterwards.
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&w.h);
    EXPECT_TRUE(std::all_of(p, p + sizeof(hdr), [](uint8_t b) { return b == 0; }));
}

TEST(HeaderWriter, PiecesOf255AreWrittenAnd256Refused)
{
    uint8_t fk[16] = {1};
    writer w(fk);
    std::string a255(255, 'a'), a256(256, 'b');
    // 255 formatted bytes is the largest piece hdrappend accepts.
    ASSERT_EQ(hdrappend(&w.h, "%s", a255.c_str()), nullptr);
    EXPECT_STREQ(hdrappend(&w.h, "%s", a256.c_str()), "buffer overflow");
    // The limit applies to the formatted length: 255 + 1 = 256 bytes from two arguments is refused
    // just like a single 256-byte one.
    EXPECT_STREQ(hdrappend(&w.h, "%s%s", a255.c_str(), "c"), "buffer overflow");
    char m[43];
    uint64_t mlen;
    hdrfinish(&w.h, m, &mlen);
    // Only the accepted piece went out and into the MAC.
    EXPECT_EQ(w.text(), a255);
    uint8_t tag[32];
    mac((const uint8_t *)a255.data(), 255, fk, tag);
    EXPECT_EQ(b64(tag, 32), std::string(m, 43));
}

TEST(HeaderWriter, FailedWriteLeavesTheMacUnchanged)
{
    uint8_t fk[16] = {2};
    writer w(fk);
    std::string big(200, 'z');
    // Fill the 8192-byte buffer so that the next piece must be flushed.
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(hdrappend(&w.h, "%s", big.c_str()), nullptr);
    // An allocation fault reporting ENOMEM is armed only around the append that must flush, then
    // disarmed.
    fault_arm(FAULT_ALLOC, 1, ENOMEM);
    const char *err = hdrappend(&w.h, "%s", big.c_str());
    fault_arm(FAULT_ALLOC, 0, 0);
    EXPECT_STREQ(err, strerror(ENOMEM));
    char m[43];
    uint64_t mlen;
    // The MAC must cover only the 8000 accepted bytes, so a failed append leaves the MAC state
    // untouched.
    hdrfinish(&w.h, m, &mlen);
    std::string sent;
    for (int i = 0; i < 40; i++)
        sent += big;
    uint8_t tag[32];
    mac((const uint8_t *)sent.data(), sent.size(), fk, tag);
    EXPECT_EQ(b64(tag, 32), std::string(m, 43));
}

TEST(PayloadKey, DeterministicAndNonceBound)
{
    uint8_t fk[16], n1[16], n2[16], a[32], b[32], c[32], ref[32];
    randombuf(fk, 16);
    randombuf(n1, 16);
    memcpy(n2, n1, 16);
    // n2 differs from n1 in one bit of its last byte.
    n2[15] ^= 1;
    payloadkey(fk, n1, a);
    payloadkey(fk, n1, b);
    payloadkey(fk, n2, c);
    EXPECT_EQ(tohex(a, 32), tohex(b, 32));
    EXPECT_NE(tohex(a, 32), tohex(c, 32));
    // The reference is HKDF-SHA-256 of the file key with the nonce and the label "payload".
    hkdfsha256(fk, 16, n1, 16, "payload", 7, ref);
    EXPECT_EQ(tohex(a, 32), tohex(ref, 32));
}

/// File-key wrap ///

TEST(KeyWrap, EveryChangedBitIsRefusedAndLeavesTheKey)
{
    uint8_t wk[32], fk[16], body[32], out[16];
    randombuf(wk, 32);
    randombuf(fk, 16);
    // keyenc wraps the 16-byte file key into a 32-byte body under the 32-byte wrap key.
    keyenc(wk, fk, body);
    ASSERT_EQ(keydec(wk, body, out), 1);
    EXPECT_EQ(tohex(out, 16), tohex(fk, 16));
    // 256 bits covers every bit of the 32-byte body.
    for (int bit = 0; bit < 256; bit++) {
        uint8_t t[32];
        memcpy(t, body, 32);
        t[bit / 8] ^= (uint8_t)(1 << (bit % 8));
        // out is filled with 0x5a, so any write by a refused keydec would show.
        memset(out, 0x5a, 16);
        EXPECT_EQ(keydec(wk, t, out), 0) << bit;
        EXPECT_TRUE(std::all_of(out, out + 16, [](uint8_t b) { return b == 0x5a; })) << bit;
    }
}

/// X25519 stanzas ///

TEST(X25519Stanza, WritesTwoLinesThatOpenForTheRecipientOnly)
{
    keypair k = newkey(), other = newkey();
    uint8_t fk[16];
    randombuf(fk, 16);
    writer w(fk);
    ASSERT_EQ(x25519stanza(&w.h, fk, k.pub), nullptr);
    ASSERT_EQ(x25519stanza(&w.h, fk, k.pub), nullptr);
    std::string text = w.text();
    // Each stanza is 98 bytes: a 54-byte share line ending at index 53 and a 44-byte body line
    // ending at index 97.
    ASSERT_EQ(text.size(), 2u * 98);
    std::string s1 = text.substr(0, 98), s2 = text.substr(98);
    EXPECT_EQ(s1.substr(0, 10), "-> X25519 ");
    EXPECT_EQ(s1[53], '\n');
    EXPECT_EQ(s1[97], '\n');
    // The same recipient twice: fresh ephemeral secret each time.
    EXPECT_NE(s1.substr(10, 43), s2.substr(10, 43));
    EXPECT_NE(s1.substr(54, 43), s2.substr(54, 43));
    for (const std::string &s : {s1, s2}) {
        stanza st = reparse(s);
        ASSERT_EQ(st.kind, STANZA_X25519);
        opensforone(x25519getkey, &st.x25519, &k, &other, fk);
    }
    char m[43];
    uint64_t mlen;
    // hdrfinish closes out the header state, wiping it as shown above.
    hdrfinish(&w.h, m, &mlen);
}

TEST(X25519Stanza, LowOrderPoints)
{
    // u = 0, u = 1 and u = p - 1 are of small order.
    uint8_t pts[3][32] = {{0}, {1}, {0xec}};
    memset(pts[2] + 1, 0xff, 30);
    pts[2][31] = 0x7f;
    keypair k = newkey();
    uint8_t fk[16] = {3};
    for (const auto &pt : pts) {
        writer w(fk);
        // The stanza is refused once the shared secret with a small-order point is computed.
        EXPECT_STREQ(x25519stanza(&w.h, fk, pt), "curve25519 low order point");
        // The first line had already gone out.
        EXPECT_EQ(w.text().size(), 54u);
        // A stanza carrying the low-order point as its share, with a zero body.
        x25519part part;
        memcpy(part.share, pt, 32);
        memset(part.body, 0, 32);
        const char *err = nullptr;
        uint8_t got[16];
        // Unlike the wrong-identity case, err is set, marking the stanza unusable rather than
        // meant for someone else.
        EXPECT_EQ(x25519getkey(got, &part, &k, &err), 0);
        EXPECT_STREQ(err, "curve25519 low order point");
    }
}

TEST(X25519Stanza, RandomFailure)
{
    uint8_t fk[16] = {4};
    keypair k = newkey();
    writer w(fk);
    // The random source fails while the ephemeral secret is made, before anything is written, so
    // the output stays empty.
    fault_arm(FAULT_RANDOM, 1, EIO);
    const char *err = x25519stanza(&w.h, fk, k.pub);
    fault_arm(FAULT_RANDOM, 0, 0);
    EXPECT_STREQ(err, "failed to generate ephemeral secret");
    EXPECT_EQ(w.text(), "");
}

/// Hybrid post-quantum stanzas ///

TEST(PqStanza, LayoutAndKeyRecovery)
{
    uint8_t fk[16];
    randombuf(fk, 16);
    pqidentity id = newpq(), other = newpq();
    writer w(fk);
    ASSERT_EQ(pqstanza(&w.h, fk, id.recipient), nullptr);
    ASSERT_EQ(pqstanza(&w.h, fk, id.recipient), nullptr);
    std::string text = w.text();
    // Both stanzas have the same fixed size PQ_STANZA_SIZE.
    ASSERT_EQ(text.size(), 2u * PQ_STANZA_SIZE);
    std::string s1 = text.substr(0, PQ_STANZA_SIZE), s2 = text.substr(PQ_STANZA_SIZE);
    EXPECT_EQ(s1.substr(0, 18), "-> mlkem768x25519 ");
    // The first line ends at offset 1512: the 18-byte "-> mlkem768x25519 " followed by 1494
    // encapsulation characters.
    EXPECT_EQ(s1.find('\n'), 18u + 1494);
    EXPECT_EQ(s1.back(), '\n');
    // The same recipient twice: fresh encapsulation each time.
    EXPECT_NE(s1.substr(18, 1494), s2.substr(18, 1494));
    for (const std::string &s : {s1, s2}) {
        stanza st = reparse(s);
        ASSERT_EQ(st.kind, STANZA_PQ);
        // As with X25519, the right identity recovers the file key, and another returns 0 without
        // an error.
        opensforone(pqgetkey, &st.pq, &id, &other, fk);
    }
    char m[43];
    uint64_t mlen;
    hdrfinish(&w.h, m, &mlen);
}

TEST(PqStanza, RefusedRecipientsRandomFailureAndLowOrderShare)
{
    uint8_t fk[16] = {7};
    pqidentity id = newpq();
    uint8_t badek[1216], lowpk[1216];
    memcpy(badek, id.recipient, 1216);
    badek[0] = 0xff;  // the first 12-bit coefficient becomes 4095, above q
    badek[1] |= 0x0f;
    memcpy(lowpk, id.recipient, 1216);
    // Offset 1184 in the 1216-byte recipient is where its final 32 bytes, the X25519 key, begin.
    memset(lowpk + 1184, 0, 32);  // u = 0, a low-order point
    for (const uint8_t *r : {badek, lowpk}) {
        writer w(fk);
        // Both altered recipients get the same message and produce no output.
        EXPECT_STREQ(pqstanza(&w.h, fk, r), "invalid post-quantum recipient key");
        EXPECT_EQ(w.text(), "");
    }
    {
        writer w(fk);
        fault_arm(FAULT_RANDOM, 1, EIO);
        const char *err = pqstanza(&w.h, fk, id.recipient);
        fault_arm(FAULT_RANDOM, 0, 0);
        EXPECT_STREQ(err, "failed to generate ephemeral secret");
        EXPECT_EQ(w.text(), "");
    }
    // A stanza whose X25519 share is of low order is unusable, not merely
    // somebody else's.
    pqpart part;
    // pqwrap returns 0 on success and fills a valid encapsulation and body.
    ASSERT_EQ(pqwrap(part.enc, part.body, id.recipient, fk), 0);
    // Bytes 1088 to 1119 of the 1120-byte encapsulation are its X25519 share; zeroing them gives u
    // = 0.
    memset(part.enc + 1088, 0, 32);
    const char *err = nullptr;
    uint8_t got[16];
    EXPECT_EQ(pqgetkey(got, &part, &id, &err), 0);
    EXPECT_STREQ(err, "curve25519 low order point");
}

/// Key strings ///

// Pairs produced by the age command (age-keygen, age-keygen -y).
const struct {
    const char *identity, *recipient;
} PEER_KEYS[] = {
    {"AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0",
     "age1xmwwc06ly3ee5rytxm9mflaz2u56jjj36s0mypdrwsvlul66mv4q47ryef"},
    {"AGE-SECRET-KEY-1M3JCN6KS8P4T7MNTYJRF6SWJKQ6Z597SNPA22LU5EESDLW6SJH2SPJXNTY",
     "age1cn43mat5vjw0xgg7hcwzxx9tyv8cvvg3dxfp7afhc22hu5acc5psmt68w6"},
};

TEST(KeyStrings, PeerPairsAgree)
{
    for (const auto &kp : PEER_KEYS) {
        // The buffers hold the 74-character identity and 62-character recipient plus a terminator;
        // the parsers take writable pointers, so the strings are copied out of the constants.
        char id[75] = {0}, rc[63] = {0}, enc[91];
        strncpy(id, kp.identity, 74);
        strncpy(rc, kp.recipient, 62);
        uint8_t sk[32], pk[32], derived[32];
        ASSERT_EQ(x25519privkey(id, sk), 1);
        ASSERT_EQ(x25519pubkey(rc, pk), 1);
        // The public key derived from the decoded secret must equal the decoded recipient key.
        x25519pub(derived, sk);
        EXPECT_EQ(tohex(derived, 32), tohex(pk, 32));
        // Encoding the key again with the "age" prefix must reproduce the recipient string
        // character for character.
        ASSERT_EQ(bech32encode("age", pk, 32, enc), 1);
        EXPECT_STREQ(enc, kp.recipient);
    }
}

TEST(KeyStrings, RecipientStringTable)
{
    const std::string good = PEER_KEYS[0].recipient;
    std::string upper = good;
    for (char &c : upper)
        c = (char)toupper(c);
    std::string badsum = good;
    // Index 61 is the last of 62 characters, in the checksum; swapping q and p guarantees that it
    // changes.
    badsum[61] = badsum[61] == 'q' ? 'p' : 'q';
    std::string mixed = good;
    // The search starts at index 4, past "age1", so only one data letter becomes upper case.
    size_t letter = mixed.find_first_of("abcdefghijklmnopqrstuvwxyz", 4);
    mixed[letter] = (char)toupper(mixed[letter]);
    struct row {
        const char *what;
        std::string text;
        int ok;
    } rows[] = {
        {"valid", good, 1},
        {"61 characters", good.substr(0, 61), 0},
        {"63 characters", good + "q", 0},
        {"all upper case", upper, 0},
        {"upper-case prefix only", "AGE1" + good.substr(4), 0},
        {"changed checksum", badsum, 0},
        {"mixed case", mixed, 0},
        {"identity string", PEER_KEYS[0].identity, 0},
        {"empty", "", 0},
        {"other leftover bits", bech32respell(good, 1), 0},
        {"other leftover bits (high)", bech32respell(good, 8), 0},
    };
    for (const row &w : rows) {
        std::string t = w.text;
        uint8_t key[32];
        // A writable copy is passed, and only the return value is checked.
        EXPECT_EQ(x25519pubkey(&t[0], key), w.ok) << w.what;
    }
}

TEST(KeyStrings, IdentityStringTable)
{
    const std::string good = PEER_KEYS[0].identity;
    std::string lower = good;
    for (char &c : lower)
        c = (char)tolower(c);
    std::string badsum = good;
    // Index 73 is the last of 74 characters; swapping Q and P guarantees a checksum change.
    badsum[73] = badsum[73] == 'Q' ? 'P' : 'Q';
    uint8_t want[32];
    {
        std::string t = good;
        ASSERT_EQ(x25519privkey(&t[0], want), 1);
    }
    struct row {
        const char *what;
        std::string text;
        int ok;
    } rows[] = {
        {"valid", good, 1},
        {"lower case, the same key", lower, 1},
        {"changed checksum", badsum, 0},
        {"lower-case prefix only", "age-secret-key-1" + good.substr(16), 0},
        {"mixed case in the data", good.substr(0, 40) + lower.substr(40), 0},
        {"trailing text", good + "XYZ", 0},
        {"trailing space", good + " ", 0},
        {"73 characters", good.substr(0, 73), 0},
        {"recipient string", PEER_KEYS[0].recipient, 0},
        {"post-quantum prefix", "AGE-SECRET-KEY-PQ-1" + good.substr(19), 0},
        {"other leftover bits", upper(bech32respell(lower, 1)), 0},
        {"other leftover bits, lower case", bech32respell(lower, 8), 0},
    };
    for (const row &w : rows) {
        std::string t = w.text;
        uint8_t key[32] = {0};
        EXPECT_EQ(x25519privkey(&t[0], key), w.ok) << w.what;
        if (w.ok) {
            EXPECT_EQ(tohex(key, 32), tohex(want, 32)) << w.what;
        }
    }
}

// The hybrid pair made by the npm package age-encryption.
struct peerpq {
    std::string identity, recipient;
};

// Lines are picked by prefix (rfind at 0 is a starts-with test); if the file is missing, both
// strings stay empty and the size assertions in the callers fail.
peerpq peerpqkeys()
{
    std::ifstream f(std::string(TW_TESTDATA) + "/peers/age-encryption-hybrid.txt");
    peerpq k;
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("AGE-SECRET-KEY-PQ-1", 0) == 0)
            k.identity = line;
        else if (line.rfind("age1pq1", 0) == 0)
            k.recipient = line;
    return k;
}

TEST(KeyStrings, HybridPeerPairAgrees)
{
    peerpq k = peerpqkeys();
    // The identity has 77 characters and the recipient 1959.
    ASSERT_EQ(k.identity.size(), 77u);
    ASSERT_EQ(k.recipient.size(), 1959u);
    std::string id = k.identity, rc = k.recipient;
    uint8_t seed[32], key[1216];
    ASSERT_EQ(pqprivkey(&id[0], seed), 1);
    ASSERT_EQ(pqpubkey(&rc[0], key), 1);
    pqidentity expanded;
    // Expanding the 32-byte seed must give the same 1216-byte recipient key the peer published.
    pqexpand(&expanded, seed);
    EXPECT_EQ(tohex(expanded.recipient, 1216), tohex(key, 1216));
    char enc[1960];
    ASSERT_EQ(bech32encode("age1pq", key, 1216, enc, 1959), 1);
    EXPECT_EQ(enc, k.recipient);
    // Identities are encoded in lower case, so the result is upper-cased before comparing.
    ASSERT_EQ(bech32encode("age-secret-key-pq-", seed, 32, enc), 1);
    EXPECT_EQ(upper(enc), k.identity);
}

TEST(KeyStrings, HybridStringTables)
{
    peerpq k = peerpqkeys();
    const std::string rc = k.recipient, id = k.identity, lower = ftest::lower(id);
    std::string badsum = rc;
    // Index 1958 is the recipient's last character, in the checksum.
    badsum[1958] = badsum[1958] == 'q' ? 'p' : 'q';
    // A key whose first ML-KEM coefficient is 4095 (above q), encoded
    // properly: only the ML-KEM check refuses it.
    std::string rcopy = rc;
    // The valid key is decoded, has its first coefficient raised to 4095, and is encoded again
    // with a valid checksum, so only the ML-KEM check can refuse it.
    uint8_t key[1216];
    ASSERT_EQ(pqpubkey(&rcopy[0], key), 1);
    key[0] = 0xff;
    key[1] |= 0x0f;
    char badek[1960];
    ASSERT_EQ(bech32encode("age1pq", key, 1216, badek, 1959), 1);
    struct row {
        const char *what;
        std::string text;
        int ok;
    } recipients[] = {
        {"valid", rc, 1},
        {"1958 characters", rc.substr(0, 1958), 0},
        {"1960 characters", rc + "q", 0},
        {"upper case", upper(rc), 0},
        {"changed checksum", badsum, 0},
        {"other leftover bits", bech32respell(rc, 1), 0},
        {"other leftover bits (high)", bech32respell(rc, 2), 0},
        {"encapsulation key fails the ML-KEM check", badek, 0},
        {"X25519 recipient", PEER_KEYS[0].recipient, 0},
        {"identity string", id, 0},
    },
      identities[] = {
          {"valid", id, 1},
          {"lower case, the same seed", lower, 1},
          {"mixed case in the data", id.substr(0, 40) + lower.substr(40), 0},
          {"changed checksum", id.substr(0, 76) + (id[76] == 'Q' ? "P" : "Q"), 0},
          {"76 characters", id.substr(0, 76), 0},
          {"trailing space", id + " ", 0},
          {"other leftover bits", upper(bech32respell(lower, 1)), 0},
          {"other leftover bits (high), lower case", bech32respell(lower, 8), 0},
          {"X25519 identity", PEER_KEYS[0].identity, 0},
          {"X25519 prefix", "AGE-SECRET-KEY-1" + id.substr(19), 0},
          {"recipient string", rc, 0},
      };
    for (const row &w : recipients) {
        std::string t = w.text;
        uint8_t got[1216];
        EXPECT_EQ(pqpubkey(&t[0], got), w.ok) << w.what;
        // No hybrid string is an X25519 one.
        t = w.text;
        // x25519pubkey must accept only the row that holds the X25519 recipient.
        EXPECT_EQ(x25519pubkey(&t[0], got), w.text == PEER_KEYS[0].recipient) << w.what;
    }
    uint8_t want[32];
    {
        std::string t = id;
        ASSERT_EQ(pqprivkey(&t[0], want), 1);
    }
    for (const row &w : identities) {
        std::string t = w.text;
        uint8_t got[32] = {0};
        EXPECT_EQ(pqprivkey(&t[0], got), w.ok) << w.what;
        if (w.ok) {
            EXPECT_EQ(tohex(got, 32), tohex(want, 32)) << w.what;
        }
        t = w.text;
        // Likewise, x25519privkey must accept only the X25519 identity row.
        EXPECT_EQ(x25519privkey(&t[0], got), w.text == PEER_KEYS[0].identity) << w.what;
    }
}

/// scrypt stanzas ///

TEST(ScryptStanza, LayoutSaltAndPassphrases)
{
    uint8_t fk[16];
    randombuf(fk, 16);
    struct row {
        int wf;
        size_t firstline;
    } rows[] = {{2, 35}, {10, 36}};
    for (const row &r : rows) {
        writer w(fk);
        ASSERT_EQ(scryptstanzacost(&w.h, fk, "pass", r.wf), nullptr);
        ASSERT_EQ(scryptstanzacost(&w.h, fk, "pass", r.wf), nullptr);
        std::string text = w.text();
        size_t nl = text.find('\n');
        ASSERT_EQ(nl + 1, r.firstline);
        // Each stanza adds a 43-character body line and its newline to its first line.
        size_t one = r.firstline + 44;
        ASSERT_EQ(text.size(), 2 * one);
        // The salt ends at offset 32, so what follows is a space, the decimal work factor and a
        // newline.
        EXPECT_EQ(text.substr(32, nl + 1 - 32), " " + std::to_string(r.wf) + "\n");
        std::string s1 = text.substr(0, one), s2 = text.substr(one);
        // Salt characters sit at offsets 10 to 31; a fresh salt makes both salts and bodies
        // differ.
        EXPECT_NE(s1.substr(10, 22), s2.substr(10, 22));  // salts
        EXPECT_NE(s1.substr(nl + 1), s2.substr(nl + 1));  // bodies
        stanza st = reparse(s1);
        ASSERT_EQ(st.kind, STANZA_SCRYPT);
        EXPECT_EQ(st.scrypt.workfactor, r.wf);
        // The wrap key is scrypt over the label followed by the salt.
        uint8_t salt[44], wk[32], got[16];
        memcpy(salt, "age-encryption.org/v1/scrypt", 28);
        memcpy(salt + 28, st.scrypt.salt, 16);
        ASSERT_EQ(scrypt("pass", 4, salt, 44, 1u << r.wf, 8, 1, wk, 32), nullptr);
        ASSERT_EQ(keydec(wk, st.scrypt.body, got), 1);
        EXPECT_EQ(tohex(got, 16), tohex(fk, 16));
        // scryptgetkey: the passphrase opens it, near misses do not.
        const char *err = "unset";
        memset(got, 0, 16);
        EXPECT_EQ(scryptgetkey(got, &st.scrypt, "pass", &err), 1);
        EXPECT_EQ(err, nullptr);
        EXPECT_EQ(tohex(got, 16), tohex(fk, 16));
        // A trailing space, a missing letter, a change of case and an empty passphrase all return
        // 0 without an error.
        for (const char *wrong : {"pass ", "pas", "Pass", ""}) {
            err = "unset";
            EXPECT_EQ(scryptgetkey(got, &st.scrypt, wrong, &err), 0) << wrong;
            EXPECT_EQ(err, nullptr);
        }
        char m[43];
        uint64_t mlen;
        hdrfinish(&w.h, m, &mlen);
    }
}

TEST(ScryptStanza, DefaultWorkFactorIs18)
{
    uint8_t fk[16] = {5};
    writer w(fk);
    ASSERT_EQ(scryptstanza(&w.h, fk, ""), nullptr);
    std::string text = w.text();
    // A newline at index 35 means a two-digit work factor.
    EXPECT_EQ(text.find('\n'), 35u);
    EXPECT_EQ(text.substr(32, 4), " 18\n");
}

TEST(ScryptStanza, Failures)
{
    uint8_t fk[16] = {6};
    {
        writer w(fk);
        fault_arm(FAULT_RANDOM, 1, EIO);
        const char *err = scryptstanzacost(&w.h, fk, "pw", 2);
        fault_arm(FAULT_RANDOM, 0, 0);
        // A failed random source while making the salt gives this message, and nothing is written.
        EXPECT_STREQ(err, "scrypt: failed to generate salt");
        EXPECT_EQ(w.text(), "");
    }
    {
        writer w(fk);
        fault_arm(FAULT_ALLOC, 1, ENOMEM);
        const char *err = scryptstanzacost(&w.h, fk, "pw", 2);
        fault_arm(FAULT_ALLOC, 0, 0);
        // A failed allocation gives the strerror text behind "scrypt: ", and nothing is written.
        EXPECT_EQ(std::string(err), std::string("scrypt: ") + strerror(ENOMEM));
        EXPECT_EQ(w.text(), "");
    }
    // Work factors outside 1..22 are refused, never reduced to another
    // cost, and nothing is written.
    for (int wf : {0, -1, 23, 32, 33}) {
        writer w(fk);
        EXPECT_STREQ(scryptstanzacost(&w.h, fk, "pw", wf), "scrypt: work factor out of range")
            << wf;
        EXPECT_EQ(w.text(), "") << wf;
        uint8_t salt[44] = {0}, wk[32];
        // scryptkey applies the same range check on its own.
        EXPECT_STREQ(scryptkey(wk, "pw", salt, wf), "scrypt: work factor out of range") << wf;
    }
    // A zeroed part with work factor 2 fails only because of the armed allocation fault.
    scryptpart part = {};
    part.workfactor = 2;
    const char *err = nullptr;
    uint8_t got[16];
    eclear();
    fault_arm(FAULT_ALLOC, 1, ENOMEM);
    EXPECT_EQ(scryptgetkey(got, &part, "pw", &err), 0);
    fault_arm(FAULT_ALLOC, 0, 0);
    // err is guarded against null so that a missing message shows up as a failed comparison.
    EXPECT_EQ(std::string(err ? err : ""), std::string("scrypt: ") + strerror(ENOMEM));
}

}  // namespace
