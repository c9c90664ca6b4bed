// The buffered input record over arbitrary bytes: armor detection and
// decoding, bread and bpeek in sizes the fuzzer chooses, and the header
// capture with recstop. Also the armor writer, read back.
//
// Input: the stream's bytes, then a control trailer read from the end (the
// mode and up to 24 operations; FuzzedDataProvider takes integers from the
// end of the data).
//
// Properties:
//  - any sequence of read sizes delivers the same bytes as one large read,
//    and fails exactly when it does (bytes delivered before a failure: one
//    run's are a prefix of the other's);
//  - plain input is delivered unchanged and never fails;
//  - input is plain exactly when its first byte is neither whitespace nor
//    "-";
//  - accepted armored input is what the armor writer makes of the bytes
//    delivered, up to what the format allows around it: whitespace before
//    the begin line and after the end line, "\r\n" line ends, and no line
//    end after the end line (the reader accepts one text per content
//    otherwise);
//  - bpeek shows the byte the next bread delivers;
//  - recstop returns exactly the bytes consumed before it, again on a second
//    call, and they stay unchanged while reading goes on;
//  - the armor writer's output for any bytes and write sizes is the begin
//    line, wrapped Base64 (nothing for no bytes) and the end line, and
//    reads back unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "fuzz_util.h"

using namespace fz;

namespace {

struct readresult {
    bytes out;
    bool failed = false;
};

// Reads everything in large pieces.
readresult readall(const uint8_t *p, size_t n, bool plain)
{
    readresult r;
    int32_t fd = openread(p, n);
    static ibuf in;
    ibinit(&in, fd);
    if (plain) {
        in.capture = 0;
        in.armor = ARMOR_PLAIN;
    }
    static uint8_t buf[40000];
    for (;;) {
        int64_t got = bread(&in, buf, sizeof buf);
        if (got < 0) {
            r.failed = true;
            break;
        }
        FZ_CHECK(static_cast<uint64_t>(got) <= sizeof buf, "bread returns at most n");
        r.out.insert(r.out.end(), buf, buf + got);
        if (got == 0)
            break;
    }
    ibfree(&in);
    memclose(fd);
    return r;
}

bool isspace7468(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// An armored text with what the format lets vary around and between its
// lines undone: whitespace before and after the block dropped, "\r\n" line
// ends made "\n", and the end line ended by "\n".
bytes normalized(const bytes &text)
{
    size_t a = 0, b = text.size();
    while (a < b && isspace7468(text[a]))
        a++;
    while (b > a && isspace7468(text[b - 1]))
        b--;
    bytes out;
    for (size_t i = a; i < b; i++)
        if (!(text[i] == '\r' && i + 1 < b && text[i + 1] == '\n'))
            out.push_back(text[i]);
    out.push_back('\n');
    return out;
}

// The armor writer's text for the given bytes, written in the given pieces.
bytes armored(const bytes &data, const std::vector<size_t> &pieces)
{
    int32_t fd = openwrite();
    static obuf out;
    out.fd = fd;
    out.fill = 0;
    out.armor = 1;
    FZ_CHECK(writeall(fd, armorfirst, 35) == 35, "begin line written");
    size_t at = 0, k = 0;
    while (at < data.size()) {
        size_t n = pieces.empty() ? data.size() : std::min(pieces[k++ % pieces.size()], data.size() - at);
        FZ_CHECK(bwrite(&out, data.data() + at, n) != -1, "bwrite to memory");
        at += n;
    }
    FZ_CHECK(bflush(&out) != -1, "bflush to memory");
    FZ_CHECK(writeall(fd, armorlast, 33) == 33, "end line written");
    bytes text = contents(fd);
    wipe(&out, sizeof out);
    memclose(fd);
    return text;
}

// Reads with the operations given, checking bpeek and the capture.
readresult readops(const uint8_t *p, size_t n, bool plain, const std::vector<uint16_t> &ops)
{
    readresult r;
    int32_t fd = openread(p, n);
    static ibuf in;
    ibinit(&in, fd);
    if (plain) {
        in.capture = 0;
        in.armor = ARMOR_PLAIN;
    }
    static uint8_t buf[1 << 14];
    bool stopped = plain, peeked = false;
    uint8_t peekbyte = 0;
    const uint8_t *cap = nullptr;
    bytes captured;
    size_t idle = 0;
    for (size_t i = 0; !r.failed; i++) {
        uint16_t op = ops.empty() ? 0 : ops[i % ops.size()];
        int kind = op & 3;
        if (idle > ops.size())
            kind = 0, op = 0xffff;  // the operations made no progress
        if (kind == 2) {
            uint8_t c;
            int64_t got = bpeek(&in, &c);
            if (got < 0) {
                r.failed = true;
                break;
            }
            FZ_CHECK(got == 0 || got == 1, "bpeek returns 0, 1 or -1");
            if (got == 0)
                break;
            if (peeked)
                FZ_CHECK(c == peekbyte, "bpeek twice gives the same byte");
            peeked = true;
            peekbyte = c;
            idle++;
            continue;
        }
        if (kind == 3 && !stopped) {
            uint64_t len = 0;
            cap = recstop(&in, &len);
            FZ_CHECK(cap != nullptr, "capture succeeds");
            captured.assign(cap, cap + len);
            FZ_CHECK(captured == r.out, "recstop gives exactly the consumed bytes");
            uint64_t len2 = 0;
            const uint8_t *again = recstop(&in, &len2);
            FZ_CHECK(again && bytes(again, again + len2) == captured, "a second recstop agrees");
            stopped = true;
            idle++;
            continue;
        }
        uint64_t want = kind == 1 ? (op >> 2) & 15 : (op >> 2);
        int64_t got = bread(&in, buf, want);
        if (got < 0) {
            r.failed = true;
            break;
        }
        FZ_CHECK(static_cast<uint64_t>(got) <= want, "bread returns at most n");
        if (got > 0 && peeked)
            FZ_CHECK(buf[0] == peekbyte, "bpeek shows the next byte");
        if (got > 0)
            peeked = false;
        r.out.insert(r.out.end(), buf, buf + got);
        if (static_cast<uint64_t>(got) < want)
            break;  // the end of the input
        idle = got == 0 ? idle + 1 : 0;
    }
    if (r.failed) {
        // Callers give up after a failure; one more call must still be safe.
        uint8_t c;
        (void)bread(&in, buf, sizeof buf);
        (void)bpeek(&in, &c);
    } else {
        uint8_t c;
        FZ_CHECK(bread(&in, buf, 1) == 0 && bpeek(&in, &c) == 0, "the end stays the end");
        if (!stopped) {
            uint64_t len = 0;
            cap = recstop(&in, &len);
            FZ_CHECK(cap && bytes(cap, cap + len) == r.out, "recstop after the end");
            captured.assign(cap, cap + len);
        }
    }
    if (cap)
        FZ_CHECK(std::equal(captured.begin(), captured.end(), cap), "captured bytes stay");
    ibfree(&in);
    memclose(fd);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    uint8_t mode = fdp.ConsumeIntegral<uint8_t>();
    size_t nops = fdp.ConsumeIntegralInRange<size_t>(0, 24);
    std::vector<uint16_t> ops;
    for (size_t i = 0; i < nops; i++)
        ops.push_back(fdp.ConsumeIntegral<uint16_t>());
    bytes text = fdp.ConsumeRemainingBytes<uint8_t>();

    if (mode & 1) {
        // The writer: text is the content, ops are the write sizes.
        std::vector<size_t> pieces;
        for (uint16_t op : ops)
            pieces.push_back(op % 9000 + 1);
        bytes arm = armored(text, pieces);
        FZ_CHECK(arm == armored(text, {}), "write sizes do not change the armor");
        bytes body(text.size() * 4 / 3 + text.size() / 48 + 8);
        uint64_t bodylen = 0;
        base64encode(text.data(), reinterpret_cast<char *>(body.data()), text.size(), &bodylen, 1);
        body.resize(text.empty() ? 0 : bodylen);  // no body at all for no bytes
        bytes want(armorfirst, armorfirst + 35);
        want.insert(want.end(), body.begin(), body.end());
        want.insert(want.end(), armorlast, armorlast + 33);
        FZ_CHECK(arm == want, "armor is begin line, wrapped Base64, end line");
        readresult back = readops(arm.data(), arm.size(), false, ops);
        FZ_CHECK(!back.failed && back.out == text, "armor reads back");
        return 0;
    }

    bool plain = mode & 2;
    readresult whole = readall(text.data(), text.size(), plain);
    readresult piecewise = readops(text.data(), text.size(), plain, ops);
    FZ_CHECK(whole.failed == piecewise.failed, "read sizes do not change the outcome");
    if (!whole.failed)
        FZ_CHECK(whole.out == piecewise.out, "read sizes do not change the bytes");
    else
        FZ_CHECK(isprefix(whole.out, piecewise.out) || isprefix(piecewise.out, whole.out),
                 "bytes before a failure agree");

    bool isarmor = !plain && !text.empty() && (text[0] == '-' || isspace7468(text[0]));
    if (!isarmor) {
        FZ_CHECK(!whole.failed && whole.out == text, "plain input is delivered unchanged");
    } else if (!whole.failed) {
        FZ_CHECK(normalized(text) == armored(whole.out, {}), "accepted armor is the writer's text");
    }
    return 0;
}
