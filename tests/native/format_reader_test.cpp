// The header reader: the grammar it accepts and its refusal table, one
// table of inputs and messages, plus what each element leaves unread.
#include <gtest/gtest.h>

#include "format_testutil.h"

using namespace ftest;

namespace {

// Parses a whole header as the decryption driver would, without matching:
// version line, stanzas up to "---", MAC line, payload nonce. Returns the
// first message of the reader ("" when everything parsed) and the kinds of
// the stanzas read.
struct parsed {
    std::string err;
    std::vector<int> kinds;
    // Each getstanza call overwrites last, so after a successful parse it holds the final stanza
    // before "---"; DecodedFields relies on this with one-stanza headers.
    stanza last;
};

parsed parse(const std::string &text)
{
    parsed p;
    bytes data = tobytes(text);
    // The error state is cleared before each parse, so the message compared below comes from this
    // input alone.
    eclear();
    int32_t fd = memopen_read(data.data(), data.size());
    // inbuf() hands back the same buffer on every call, so it is set up on this stream here and
    // released with ibfree before returning; the next row reinitializes it.
    ibuf &ib = inbuf();
    ibinit(&ib, fd);
    const char *err = getversion(&ib);
    int end = 0;
    // getstanza sets end when it meets the "---" line instead of a stanza, and that call adds no
    // kind. For example, V + X + MAC records one kind and then ends, leaving getmac to read the
    // rest of the MAC line.
    while (!err && !end) {
        err = getstanza(&ib, &p.last, &end);
        if (!err && !end)
            p.kinds.push_back(p.last.kind);
    }
    // The decoded MAC and nonce are read only so that their messages are checked; their values are
    // not compared here.
    uint8_t mac[32], nonce[16];
    if (!err)
        err = getmac(&ib, mac);
    if (!err)
        err = getplnonce(&ib, nonce);
    // A null message means every step succeeded; it becomes "" so the tables can compare plain
    // strings.
    p.err = err ? err : "";
    ibfree(&ib);
    memclose(fd);
    return p;
}

const std::string V = "age-encryption.org/v1\n";
const std::string K43 = "TEiF0ypqr+bpvcqXNyCVJpL7OuwPdVwPL7KQEbFDOCc";  // 32 bytes
const std::string B43 = "hjabGXwSLQ9c3S6Lw2i+S2Tu2fiwQHHslbBN6B41FLE";  // 32 bytes
const std::string S22 = "rF0/NwblUHHTpgQgRpe5CQ";                       // 16 bytes
// The MAC line is "--- ", 43 characters and a newline (48 bytes); the refusal table cuts it at
// offsets 4, 46 and 47 to damage the tag or its ending.
const std::string MAC = "--- IOXiQYStkoT1mvZW2tFOqZdhRVvj58egABx/sWfZQbc\n";
const std::string NONCE = "0123456789abcdef";
// A complete X25519 stanza: "-> X25519 " (10) + 43 + newline is 54 bytes, and the 43-character
// body line with its newline is 44, so 98 in all.
const std::string X = "-> X25519 " + K43 + "\n" + B43 + "\n";
// 64 characters is the length of a full body line; a shorter line ends the body.
const std::string L64 = std::string(64, 'A');
// 1120 = 3 × 373 + 1, so unpadded base64 gives 373 × 4 = 1492 characters plus 2 for the last byte,
// which is 1494.
const std::string E = b64(pattern(1120).data(), 1120);  // 1494 characters, 1120 bytes
const std::string P = "-> mlkem768x25519 " + E + "\n" + B43 + "\n";

// args carries the salt and work-factor text exactly as it should appear after the type, so each
// row can damage either part.
std::string scryptwith(const std::string &args) { return "-> scrypt " + args + "\n" + B43 + "\n"; }
// Wraps stanza text with the version line, a MAC line and a 16-byte nonce, so a row's failure can
// only come from the stanza part.
std::string tail(const std::string &stanzas) { return V + stanzas + MAC + NONCE; }

TEST(HeaderReader, RefusalTable)
{
    // Each row names its case, gives the whole input and the first message the reader must return;
    // rows without tail stop early on purpose to test end of input.
    struct row {
        const char *what;
        std::string input;
        const char *msg;
    } rows[] = {
        // Version line.
        {"empty input", "", "invalid version line"},
        {"version line cut", V.substr(0, 21), "invalid version line"},
        {"other version", "age-encryption.org/v2\n" + X + MAC + NONCE, "invalid version line"},
        {"version line with CRLF", "age-encryption.org/v1\r\n" + X, "invalid version line"},
        // Start of a stanza line.
        {"nothing after the version line", V, "invalid stanza"},
        {"two bytes of a stanza", V + "->", "invalid stanza"},
        {"no space after the arrow", tail("->X25519 " + K43 + "\n" + B43 + "\n"),
         "invalid stanza"},
        {"stanza line of other text", tail("hello\n"), "invalid stanza"},
        {"share line ending in CRLF", V + "-> X25519 " + K43 + "\r\n" + B43 + "\n",
         "invalid X25519 share"},
        // Type word.
        {"arrow then newline", tail("-> \n\n"), "invalid stanza argument"},
        {"arrow then two spaces", tail("->  x\n\n"), "invalid stanza argument"},
        {"arrow at end of input", V + "-> ", "invalid stanza argument"},
        {"type at end of input", V + "-> X255", "invalid stanza argument"},
        {"control byte in the type", tail("-> gr\x01" "ease\n\n"), "invalid stanza argument"},
        {"high byte in the type", tail("-> gr\xc3\xa9" "ase\n\n"), "invalid stanza argument"},
        {"CR in the type", tail("-> grease\r\n\n"), "invalid stanza argument"},
        // After a known type.
        {"X25519 then newline", tail("-> X25519\n" + B43 + "\n"), "invalid stanza"},
        {"scrypt then newline", tail("-> scrypt\n" + B43 + "\n"), "invalid stanza"},
        // X25519 share and body.
        {"share of 42 characters", tail("-> X25519 " + K43.substr(0, 42) + "\n" + B43 + "\n"),
         "invalid X25519 share"},
        {"share of 44 characters", tail("-> X25519 " + K43 + "A\n" + B43 + "\n"),
         "invalid X25519 share"},
        {"share with padding", tail("-> X25519 " + K43 + "=\n" + B43 + "\n"),
         "invalid X25519 share"},
        {"share not canonical", tail("-> X25519 " + K43.substr(0, 42) + "d\n" + B43 + "\n"),
         "invalid X25519 share"},
        {"second argument after the share", tail("-> X25519 " + K43 + " x\n" + B43 + "\n"),
         "invalid X25519 share"},
        {"empty share", tail("-> X25519 \n" + B43 + "\n"), "invalid X25519 share"},
        {"share at end of input", V + "-> X25519 " + K43, "invalid X25519 share"},
        {"body of 42 characters", tail("-> X25519 " + K43 + "\n" + B43.substr(0, 42) + "\n"),
         "invalid X25519 body"},
        {"body of 44 characters", tail("-> X25519 " + K43 + "\n" + B43 + "A\n"),
         "invalid X25519 body"},
        {"body not canonical", tail("-> X25519 " + K43 + "\n" + B43.substr(0, 42) + "F\n"),
         "invalid X25519 body"},
        {"body with CRLF", tail("-> X25519 " + K43 + "\n" + B43 + "\r\n"), "invalid X25519 body"},
        {"body missing", V + "-> X25519 " + K43 + "\n", "invalid X25519 body"},
        // Hybrid encapsulation and body: one argument of exactly 1120 bytes,
        // canonical, and a 32-byte body.
        {"mlkem768x25519 then newline", tail("-> mlkem768x25519\n" + B43 + "\n"),
         "invalid stanza"},
        {"encapsulation of 1493 characters",
         tail("-> mlkem768x25519 " + E.substr(0, 1493) + "\n" + B43 + "\n"),
         "invalid mlkem768x25519 encapsulation"},
        {"encapsulation of 1495 characters", tail("-> mlkem768x25519 " + E + "A\n" + B43 + "\n"),
         "invalid mlkem768x25519 encapsulation"},
        {"encapsulation not canonical",
         tail("-> mlkem768x25519 " + E.substr(0, 1493) + "B\n" + B43 + "\n"),
         "invalid mlkem768x25519 encapsulation"},
        {"encapsulation wrapped like a body",
         tail("-> mlkem768x25519 " + E.substr(0, 64) + "\n" + E.substr(64) + "\n" + B43 + "\n"),
         "invalid mlkem768x25519 encapsulation"},
        {"second argument after the encapsulation",
         tail("-> mlkem768x25519 " + E + " " + B43 + "\n" + B43 + "\n"),
         "invalid mlkem768x25519 encapsulation"},
        {"hybrid body of 44 characters", tail("-> mlkem768x25519 " + E + "\n" + B43 + "A\n"),
         "invalid mlkem768x25519 body"},
        {"hybrid body missing", V + "-> mlkem768x25519 " + E + "\n",
         "invalid mlkem768x25519 body"},
        // scrypt salt, work factor and body.
        {"salt of 21 characters", tail(scryptwith(S22.substr(0, 21) + " 10")),
         "invalid scrypt salt"},
        {"salt of 23 characters", tail(scryptwith(S22 + "A 10")), "invalid scrypt salt"},
        {"salt not canonical", tail(scryptwith(S22.substr(0, 21) + "D 10")),
         "invalid scrypt salt"},
        {"salt without work factor", tail(scryptwith(S22)), "invalid scrypt salt"},
        {"work factor 0", tail(scryptwith(S22 + " 0")), "invalid scrypt work factor"},
        {"work factor with a leading zero", tail(scryptwith(S22 + " 018")),
         "invalid scrypt work factor"},
        {"five-digit work factor", tail(scryptwith(S22 + " 10000")),
         "invalid scrypt work factor"},
        {"empty work factor", tail(scryptwith(S22 + " ")), "invalid scrypt work factor"},
        {"work factor then a space", tail(scryptwith(S22 + " 18 ")),
         "invalid scrypt work factor"},
        {"work factor then an argument", tail(scryptwith(S22 + " 18 x")),
         "invalid scrypt work factor"},
        {"signed work factor", tail(scryptwith(S22 + " +18")), "invalid scrypt work factor"},
        {"work factor with letters", tail(scryptwith(S22 + " 1a")),
         "invalid scrypt work factor"},
        {"work factor at end of input", V + "-> scrypt " + S22 + " 18",
         "invalid scrypt work factor"},
        {"scrypt body not canonical",
         tail("-> scrypt " + S22 + " 18\n" + B43.substr(0, 42) + "F\n"), "invalid scrypt body"},
        {"scrypt body missing", V + "-> scrypt " + S22 + " 18\n", "invalid scrypt body"},
        // Further arguments of other types.
        {"two spaces between arguments", tail("-> grease a  b\n\n"),
         "invalid stanza optional argument"},
        {"space before the newline", tail("-> grease a b \n\n"),
         "invalid stanza optional argument"},
        {"type then space then newline", tail("-> grease \n\n"),
         "invalid stanza optional argument"},
        {"control byte in an argument", tail("-> grease a\tb\n\n"),
         "invalid stanza optional argument"},
        {"argument at end of input", V + "-> grease abc", "invalid stanza optional argument"},
        // Bodies of other types.
        {"body line of 65 characters", tail("-> grease\n" + L64 + "A\n\n"),
         "invalid stanza body"},
        {"only a full body line, then end of input", V + "-> grease\n" + L64 + "\n",
         "invalid stanza body"},
        {"body missing entirely", V + "-> grease\n", "invalid stanza body"},
        {"body line with padding", tail("-> grease\nAA==\n"), "invalid stanza body"},
        {"body line of 4k+1 characters", tail("-> grease\nAAAAA\n"), "invalid stanza body"},
        {"body line not canonical", tail("-> grease\nAB\n"), "invalid stanza body"},
        {"body line with CR", tail("-> grease\nAAAA\r\n"), "invalid stanza body"},
        {"body line with a space", tail("-> grease\nAA AA\n"), "invalid stanza body"},
        // MAC line.
        {"--- then newline", V + X + "---\n", "invalid header MAC"},
        {"--- at end of input", V + X + "---", "invalid header MAC"},
        {"two spaces before the MAC", V + X + "---  " + MAC.substr(4), "invalid header MAC"},
        {"MAC of 42 characters", V + X + "--- " + MAC.substr(4, 42) + "\n", "invalid header MAC"},
        {"MAC of 44 characters", V + X + MAC.substr(0, 47) + "A\n", "invalid header MAC"},
        {"MAC not canonical", V + X + MAC.substr(0, 46) + "d\n", "invalid header MAC"},
        {"MAC with a trailing space", V + X + MAC.substr(0, 47) + " \n", "invalid header MAC"},
        {"MAC line without newline", V + X + MAC.substr(0, 47), "invalid header MAC"},
        // Payload nonce.
        {"no nonce", V + X + MAC, "payload nonce is too short"},
        {"15-byte nonce", V + X + MAC + NONCE.substr(0, 15), "payload nonce is too short"},
        // A failing input buffer: the armor reader's own message.
        {"damaged armor", std::string(armorfirst) + "YWdl \n" + armorlast, "armor format error"},
    };
    // parse opens a fresh memory stream per row, so bytes left over from one input cannot reach
    // the next; the row name is streamed into any failure report.
    for (const row &w : rows) {
        parsed p = parse(w.input);
        EXPECT_EQ(p.err, w.msg) << w.what;
    }
}

TEST(HeaderReader, AcceptedHeaders)
{
    // stanzas is the text between the version line and the MAC line; kinds lists the kind of each
    // stanza in header order, empty when there are none.
    struct row {
        const char *what;
        std::string stanzas;
        std::vector<int> kinds;
    } rows[] = {
        {"no stanzas", "", {}},
        {"X25519", X, {STANZA_X25519}},
        {"scrypt 18 and 9999", scryptwith(S22 + " 18") + scryptwith(S22 + " 9999"),
         {STANZA_SCRYPT, STANZA_SCRYPT}},
        {"type of 7 characters, two arguments, lines of 64 and 0",
         "-> grease1 a-b c.d\n" + L64 + "\n\n", {STANZA_OTHER}},
        {"body lines of 64, 64 and 3", "-> g\n" + L64 + "\n" + L64 + "\nAAA\n", {STANZA_OTHER}},
        {"lower-case x25519 is another type", "-> x25519 " + K43 + "\n" + B43 + "\n",
         {STANZA_OTHER}},
        {"X25519 with a suffix is another type", "-> X25519x " + K43 + "\n" + B43 + "\n",
         {STANZA_OTHER}},
        {"scrypt with extra text is another type", "-> scrypt2 a b c\n\n", {STANZA_OTHER}},
        {"empty type stanza", "-> empty\n\n", {STANZA_OTHER}},
        {"mixed", X + "-> grease\nAAAA\n" + scryptwith(S22 + " 1"),
         {STANZA_X25519, STANZA_OTHER, STANZA_SCRYPT}},
        {"hybrid beside X25519", P + X + P, {STANZA_PQ, STANZA_X25519, STANZA_PQ}},
        {"mlkem768x25519 with a suffix is another type",
         "-> mlkem768x25519x " + E + "\n" + B43 + "\n", {STANZA_OTHER}},
    };
    // A row passes only if the whole header, including MAC and nonce, reads without a message and
    // the kinds match in number and order.
    for (const row &w : rows) {
        parsed p = parse(tail(w.stanzas));
        EXPECT_EQ(p.err, "") << w.what;
        EXPECT_EQ(p.kinds, w.kinds) << w.what;
    }
}

TEST(HeaderReader, DecodedFields)
{
    // With a single stanza, p.last is that stanza.
    parsed p = parse(tail(X));
    ASSERT_EQ(p.err, "");
    // Encoding the decoded bytes again must give back the original text, which shows the share and
    // body were decoded in full and kept in order.
    EXPECT_EQ(b64(p.last.x25519.share, 32), K43);
    EXPECT_EQ(b64(p.last.x25519.body, 32), B43);
    p = parse(tail(scryptwith(S22 + " 1234")));
    ASSERT_EQ(p.err, "");
    EXPECT_EQ(b64(p.last.scrypt.salt, 16), S22);
    EXPECT_EQ(b64(p.last.scrypt.body, 32), B43);
    // The work-factor text "1234" must be read as the decimal number 1234.
    EXPECT_EQ(p.last.scrypt.workfactor, 1234);
    p = parse(tail(P));
    ASSERT_EQ(p.err, "");
    // The whole 1120-byte encapsulation is kept, not only a prefix.
    EXPECT_EQ(b64(p.last.pq.enc, 1120), E);
    EXPECT_EQ(b64(p.last.pq.body, 32), B43);
}

// Each element consumes exactly its own bytes: "---" leaves its line for
// getmac, the nonce leaves the payload, and the capture holds the header
// through "---" and nothing more.
TEST(HeaderReader, ConsumesNoMoreThanItsElement)
{
    // The trailing "P" stands for the first payload byte and must still be unread at the end.
    std::string text = V + X + MAC + NONCE + "P";
    bytes data = tobytes(text);
    int32_t fd = memopen_read(data.data(), data.size());
    ibuf &ib = inbuf();
    ibinit(&ib, fd);
    stanza st;
    int end = 0;
    ASSERT_EQ(getversion(&ib), nullptr);
    // The first call reads the X25519 stanza, so end stays 0.
    ASSERT_EQ(getstanza(&ib, &st, &end), nullptr);
    EXPECT_EQ(end, 0);
    // The second call meets "---" and sets end, consuming only those three characters.
    ASSERT_EQ(getstanza(&ib, &st, &end), nullptr);
    EXPECT_EQ(end, 1);
    uint64_t len;
    // recstop ends the recording of header bytes and returns it; it must stop after "---", without
    // the space and tag that follow.
    const uint8_t *cap = recstop(&ib, &len);
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(std::string((const char *)cap, len), V + X + "---");
    uint8_t mac[32], nonce[16], c;
    // getmac now reads the rest of the line, from the space through the newline.
    ASSERT_EQ(getmac(&ib, mac), nullptr);
    ASSERT_EQ(getplnonce(&ib, nonce), nullptr);
    EXPECT_EQ(std::string((const char *)nonce, 16), NONCE);
    // bpeek returning 1 with 'P' shows that the nonce took exactly 16 bytes.
    ASSERT_EQ(bpeek(&ib, &c), 1);
    EXPECT_EQ(c, 'P');
    ibfree(&ib);
    memclose(fd);
}

TEST(HeaderReader, Base64Tokens)
{
    // getb64 directly: exact length, terminator, end of input.
    struct row {
        // input is the token and what follows it, n is the number of bytes it must decode to, term
        // is the byte that must follow it, and result is getb64's expected return. For example,
        // "\n" with n = 0 succeeds as an empty token, while S22 followed by "\n" fails when term
        // is a space.
        std::string input;
        uint64_t n;
        char term;
        int result;
    } rows[] = {
        {K43 + "\n", 32, '\n', 1},
        {K43 + " ", 32, '\n', 0},
        {K43, 32, '\n', 0},
        {S22 + " ", 16, ' ', 1},
        {S22 + "\n", 16, ' ', 0},
        {S22.substr(0, 20) + "\n", 16, '\n', 0},
        {"\n", 32, '\n', 0},
        {"\n", 0, '\n', 1},
        {E + "\n", 1120, '\n', 1},
        {E.substr(0, 1492) + "\n", 1120, '\n', 0},
    };
    for (const row &w : rows) {
        bytes data = tobytes(w.input);
        int32_t fd = memopen_read(data.data(), data.size());
        ibuf &ib = inbuf();
        ibinit(&ib, fd);
        ib.armor = ARMOR_PLAIN;  // a token alone; "\n" first would mean armor
        // 1121 bytes is room for the largest n, 1120, plus one guard byte; all bytes are filled
        // with 0xa5 so any write past n shows.
        uint8_t out[1121];
        memset(out, 0xa5, sizeof out);
        // term is passed as the single byte that must end the token.
        EXPECT_EQ(getb64(&ib, out, w.n, (uint8_t)w.term), w.result) << w.input;
        if (w.result == 1) {
            // On success, the byte at index n must still be 0xa5, so getb64 wrote exactly n bytes.
            EXPECT_EQ(out[w.n], 0xa5) << "guard byte after " << w.n;
        }
        ibfree(&ib);
        memclose(fd);
    }
}

}  // namespace
