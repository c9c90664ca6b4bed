// Writes the starting corpus of every fuzz target from the age testkit
// (tests/data/testkit), plus a few inputs made here: armored texts of
// lengths around the reader's chunk size, Base64 and Bech32 texts, key
// files, and round-trip recipes.
//
// Usage: fuzz_seeds <testkit dir> <output dir>
// Creates <output dir>/<target>/ for armor, header, codec, keyfile and
// decrypt; existing files are overwritten.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "fuzz_util.h"
#include "format/format.h"
#include "runtime/runtime.h"
#include "stream/stream.h"

namespace fs = std::filesystem;
using bytes = std::string;

namespace {

const size_t SEED_MAX = 32768;  // larger files are cut; the fuzzers cap lengths anyway

fs::path outdir;
int written = 0;

void put(const char *target, const std::string &name, const bytes &data)
{
    fs::path dir = outdir / target;
    fs::create_directories(dir);
    std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(std::min(data.size(), SEED_MAX)));
    written++;
}

bool inflate_all(const bytes &in, bytes &out)
{
    z_stream z = {};
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int r;
    out.clear();
    do {
        char buf[65536];
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (r == Z_OK && out.size() < (1u << 20));
    inflateEnd(&z);
    return r == Z_STREAM_END || out.size() >= (1u << 20);
}

// A vector's age file (inflated), or empty when it is not a vector.
bytes agefile(const fs::path &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    bytes s = ss.str();
    size_t end = s.find("\n\n");
    if (end == bytes::npos || s.compare(0, 8, "expect: ") != 0)
        return "";
    bytes file = s.substr(end + 2);
    if (s.substr(0, end).find("compressed: zlib") != bytes::npos) {
        bytes raw;
        if (!inflate_all(file, raw))
            return "";
        file = raw;
    }
    return file;
}

bytes armortext(const bytes &data)
{
    std::string body(data.size() * 4 / 3 + data.size() / 48 + 8, '\0');
    uint64_t n = 0;
    base64encode(reinterpret_cast<const uint8_t *>(data.data()), &body[0], data.size(), &n, 1);
    body.resize(n);
    return std::string(armorfirst) + body + armorlast;
}

bytes pattern(size_t n, uint32_t seed)
{
    bytes b(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<char>(x >> 24);
    }
    return b;
}

// The armor target reads its control bytes from the end: mode, number of
// operations, then the operations (two bytes each).
bytes armorcontrol(uint8_t mode)
{
    const uint8_t ops[] = {0x00, 0x80, 0x03, 0x01, 0x02, 0x00, 0x05, 0x00};
    bytes t(reinterpret_cast<const char *>(ops), sizeof ops);
    t += static_cast<char>(4);
    t += static_cast<char>(mode);
    return t;
}

std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return s;
}

const char *const IDENTITIES[] = {
    "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0",
    "AGE-SECRET-KEY-143WN7DCXU4G8R5AXQSSYD9AEPYDNT3HXSLWSPK36CDU6E8M59SSSAGZ3KG",
};

// The testkit's hybrid identities.
const char *const PQ_IDENTITIES[] = {
    "AGE-SECRET-KEY-PQ-1HZLGZUPT4ETPKDEV8HSGFDCYZ4E522W0A7PU2LHT8EH9W6YLNC3SW78XKG",
    "AGE-SECRET-KEY-PQ-143WN7DCXU4G8R5AXQSSYD9AEPYDNT3HXSLWSPK36CDU6E8M59SSS8XZSCQ",
};

// The recipient string of an identity string of either type.
std::string recipientof(const char *identity)
{
    char text[78] = {0};
    strncpy(text, identity, 77);
    uint8_t key[32];
    char out[PQ_RECIPIENT_LEN + 1];
    if (strlen(identity) == PQ_IDENTITY_LEN) {
        pqidentity id;
        if (!pqprivkey(text, key))
            return "";
        pqexpand(&id, key);
        bech32encode("age1pq", id.recipient, PQ_RECIPIENT_SIZE, out, PQ_RECIPIENT_LEN);
        return out;
    }
    uint8_t pub[32];
    if (!x25519privkey(text, key) || !x25519pub(pub, key))
        return "";
    bech32encode("age", pub, 32, out);
    return out;
}

// text encrypted to a passphrase ("pw", work factor 2), or with identity to
// that identity's recipient; armored when armor is set.
bytes seal(const std::string &text, const char *identity, int armor)
{
    uint8_t key[32];
    recipientset r = {key, 1, nullptr, 0};
    if (identity) {
        std::string rcpt = recipientof(identity);
        x25519pubkey(&rcpt[0], key);
    }
    fz::bytes file = fz::seal(text.data(), text.size(), identity ? &r : nullptr,
                              identity ? nullptr : "pw", 2, armor);
    return bytes(file.begin(), file.end());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: fuzz_seeds <testkit dir> <output dir>\n");
        return 2;
    }
    outdir = argv[2];
    std::vector<fs::path> paths;
    for (const auto &e : fs::directory_iterator(argv[1]))
        if (e.is_regular_file())
            paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());

    std::set<std::string> tokens, armorbodies;
    int vectors = 0;
    for (const fs::path &p : paths) {
        bytes file = agefile(p);
        if (file.empty())
            continue;
        vectors++;
        std::string name = p.filename().string();
        put("header", name, file);
        put("armor", name, file + armorcontrol(0));
        put("decrypt", name, std::string(1, '\0') + file);
        // Header tokens and armored bodies for the codecs.
        size_t hend = file.find("\n---");
        std::istringstream lines(file.substr(0, hend == bytes::npos ? 0 : hend));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string w;
            while (words >> w)
                if (w.size() >= 16)
                    tokens.insert(w);
        }
        if (file.compare(0, 35, armorfirst) == 0) {
            size_t e = file.find("-----END");
            if (e != bytes::npos && e > 35)
                armorbodies.insert(file.substr(35, e - 35));
        }
    }
    if (vectors == 0) {
        fprintf(stderr, "fuzz_seeds: no testkit vectors in %s\n", argv[1]);
        return 1;
    }

    // Armored texts around the reader's 8190-byte chunks, and writer recipes.
    const size_t lengths[] = {0, 1, 47, 48, 49, 6030, 6142, 6143, 6144, 12288, 18000};
    for (size_t n : lengths) {
        bytes data = pattern(n, static_cast<uint32_t>(n));
        put("armor", "armored_" + std::to_string(n), armortext(data) + armorcontrol(0));
        if (n < 5000)
            put("armor", "writer_" + std::to_string(n), data + armorcontrol(1));
    }
    put("armor", "plain_text", "hello, world\n" + armorcontrol(2));

    // Codecs: mode byte, then the text.
    int k = 0;
    for (const std::string &t : tokens)
        put("codec", "b64_" + std::to_string(k++), std::string(1, '\0') + t);
    for (const std::string &b : armorbodies)
        put("codec", "b64wrap_" + std::to_string(k++), std::string(1, '\1') + b);
    for (const char *id : {IDENTITIES[0], IDENTITIES[1], PQ_IDENTITIES[0], PQ_IDENTITIES[1]}) {
        std::string r = recipientof(id);
        put("codec", "bech32_id_" + std::to_string(k), std::string(1, '\2') + id);
        put("codec", "bech32_idlow_" + std::to_string(k), std::string(1, '\2') + lower(id));
        put("codec", "bech32_rcpt_" + std::to_string(k), std::string(1, '\2') + r);
        put("codec", "key_id_" + std::to_string(k), std::string(1, '\3') + id);
        put("codec", "key_rcpt_" + std::to_string(k++), std::string(1, '\3') + r);
    }
    put("codec", "bip173_valid", std::string(1, '\2') + "A12UEL5L");
    put("codec", "encode", std::string(1, '\4') + pattern(50, 1));
    put("codec", "bech32_encode", std::string(1, '\5') + "age\xff" + pattern(32, 2));

    // Key files as written, and variants the parser must take or refuse.
    std::string file;
    for (const char *id : IDENTITIES)
        file += "# created: 2024-01-01T00:00:00Z\n# public key: " + recipientof(id) + "\n" + id + "\n";
    put("keyfile", "two_keys", file);
    // Both types; the hybrid recipient lines are long, so this file has
    // the identities and short comments only.
    put("keyfile", "mixed_types",
        "# x\n" + std::string(IDENTITIES[0]) + "\n# pq\n" + PQ_IDENTITIES[0] + "\n" +
            lower(PQ_IDENTITIES[1]) + "\r\n");
    put("keyfile", "pq_identity", PQ_IDENTITIES[0]);
    put("keyfile", "bad_pq_identity", std::string(PQ_IDENTITIES[0]).substr(0, 76) + "Q\n");
    put("keyfile", "crlf", "# comment\r\n  " + std::string(IDENTITIES[0]) + " \r\n");
    put("keyfile", "armored", std::string(armorfirst) + "YWdl\n" + armorlast);
    put("keyfile", "identity", IDENTITIES[1]);
    put("keyfile", "bad_identity", std::string(IDENTITIES[0]).substr(0, 73) + "X\n");
    // Encrypted key files (to a passphrase, armored and not, and to a
    // recipient) and recipients files.
    put("keyfile", "locked_armored", seal(file, nullptr, 1));
    put("keyfile", "locked_binary", seal(file, nullptr, 0));
    put("keyfile", "locked_to_recipient", seal(file, IDENTITIES[0], 0));
    put("keyfile", "recipients",
        "# team\n" + recipientof(IDENTITIES[0]) + "\r\n\n  " + recipientof(IDENTITIES[1]) + "\n");
    put("keyfile", "recipients_pq", recipientof(PQ_IDENTITIES[0]) + "\n#\n");
    put("keyfile", "recipients_other", "ssh-ed25519 AAAA\nage1plugin1qqqq\n");

    // Round-trip recipes: mode 1, then plaintext; the recipe's switches are
    // read from the end.
    put("decrypt", "recipe_identity", std::string(1, '\1') + "hello" + std::string(6, '\0'));
    put("decrypt", "recipe_passphrase",
        std::string(1, '\1') + pattern(100, 3) + std::string("\x00\x00\x02\x01\x01\x00\x01", 7));
    put("decrypt", "recipe_chunks", std::string(1, '\1') + pattern(64, 4) + "\x00\x03\x00\x00\x02");
    put("decrypt", "recipe_hybrid",
        std::string(1, '\1') + pattern(64, 5) + std::string("\x00\x01\x00\x01\x00", 5));

    printf("fuzz_seeds: %d seeds from %d testkit vectors\n", written, vectors);
    return 0;
}
