// The age testkit (tests/data/testkit): every vector decrypted over memory
// streams with the identities or passphrases it names, its outcome compared
// with the expected one, and the released plaintext with its hash.
//
// Some vectors are zlib-compressed; zlib inflates them (tests only).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "format_testutil.h"
#include "inflate.h"

using namespace ftest;

namespace {

// One testkit vector: the header fields it names and the file bytes that follow the blank line.
// When compressed is set, file holds zlib data until the runner inflates it.
struct tkvector {
    std::string name, expect, payload;
    std::vector<std::string> identities, passphrases;
    bool armored = false, compressed = false;
    bytes file;
};

// Reads the whole file and splits it at the first "\n\n". Returns false when there is no blank
// line or a header line lacks ": ", and true only if an expect line was seen.
bool load(const std::filesystem::path &path, tkvector &v)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    size_t end = s.find("\n\n");
    if (end == std::string::npos)
        return false;
    // The header keeps its own final newline, so getline sees the last line whole. For "expect:
    // success\n\nage..." the header is "expect: success\n" and the file starts at "age".
    std::istringstream head(s.substr(0, end + 1));
    std::string line;
    while (std::getline(head, line)) {
        size_t colon = line.find(": ");
        if (colon == std::string::npos)
            return false;
        // The value is everything after the first ": ", so a value that itself contains ": " stays
        // whole.
        std::string key = line.substr(0, colon), val = line.substr(colon + 2);
        if (key == "expect")
            v.expect = val;
        else if (key == "payload")
            v.payload = val;
        else if (key == "identity")
            v.identities.push_back(val);
        else if (key == "passphrase")
            v.passphrases.push_back(val);
        else if (key == "armored")
            v.armored = val == "yes";
        else if (key == "compressed")
            v.compressed = val == "zlib";
        // "file key", "comment" and unknown keys are informational.
    }
    v.name = path.filename().string();
    v.file = tobytes(s.substr(end + 2));
    return !v.expect.empty();
}

// This system's failure messages, sorted into the testkit's kinds.
std::string kind(const std::string &err)
{
    if (err.empty())
        return "success";
    if (err.find("armor format error") != std::string::npos)
        return "armor failure";
    if (err == "no identity matched any of the recipients" || err == "incorrect passphrase" ||
        err == "no scrypt recipient found (file is not passphrase-encrypted)")
        return "no match";
    if (err == "failed to decrypt: bad header MAC")
        return "HMAC failure";
    // Payload failures match whole messages exactly; any other message falls through to "header
    // failure".
    for (const char *p : {"failed to decrypt: failed to decrypt and authenticate payload",
                          "failed to decrypt: format error: final chunk is empty",
                          "failed to decrypt: format error: data after the final chunk",
                          "failed to decrypt: format error: payload ends without a final chunk",
                          "failed to decrypt: payload is too long; chunk counter wrapped"})
        if (err == p)
            return "payload failure";
    return "header failure";
}

// Every vector, with the engine configured by the caller.
void runtestkit(const char *config)
{
    const std::filesystem::path dir = std::filesystem::path(TW_TESTDATA) / "testkit";
    std::vector<std::filesystem::path> paths;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != "README.md" &&
            e.path().filename() != "LICENSE")
            paths.push_back(e.path());
    // directory_iterator gives no fixed order, so sorting keeps the vector order and the failure
    // list the same from run to run.
    std::sort(paths.begin(), paths.end());
    // An empty or unpopulated directory stops here instead of passing with nothing checked.
    ASSERT_GT(paths.size(), 80u);

    int passed = 0, failed = 0;
    for (const auto &path : paths) {
        tkvector v;
        if (!load(path, v)) {
            ADD_FAILURE() << path << ": not a vector";
            failed++;
            continue;
        }
        if (v.compressed) {
            bytes raw;
            ASSERT_TRUE(inflate_all(v.file, raw)) << v.name;
            v.file = raw;
        }
        keyring ids;
        for (const std::string &id : v.identities) {
            // A NUL-terminated copy, because the key parsers take C strings.
            std::vector<char> text(id.begin(), id.end());
            text.push_back(0);
            uint8_t key[32];
            // The identity type is chosen by length: exactly PQ_IDENTITY_LEN characters is parsed
            // as hybrid, anything else as X25519. A parse failure aborts the whole test.
            if (id.size() == PQ_IDENTITY_LEN) {
                ASSERT_TRUE(pqprivkey(text.data(), key)) << v.name;
                ids.pq.emplace_back();
                pqexpand(&ids.pq.back(), key);
            } else {
                ASSERT_TRUE(x25519privkey(text.data(), key)) << v.name;
                ids.x25519.emplace_back();
                memcpy(ids.x25519.back().secret, key, 32);
                x25519pub(ids.x25519.back().pub, key);
            }
        }

        outcome r;
        // Identities take precedence. A vector with neither identities nor passphrases still goes
        // through decrypt with an empty keyring, so that its failure kind is checked.
        if (!v.identities.empty() || v.passphrases.empty()) {
            r = decrypt(v.file, ids);
        } else {
            // Passphrases are tried in order, stopping at the first that succeeds. Otherwise r
            // keeps the last attempt's outcome.
            for (const std::string &p : v.passphrases)
                if ((r = decrypt_pass(v.file, p.c_str())).err.empty())
                    break;
        }

        const std::string &expect = v.expect, &payload = v.payload;
        bool ok = kind(r.err) == expect;
        // For success and payload failure, the released plaintext must also hash to the named
        // value. A damaged payload must therefore release exactly what came before the damage.
        if (ok && (expect == "success" || expect == "payload failure"))
            ok = sha256hex(r.out) == payload;
        if (ok) {
            passed++;
        } else {
            failed++;
            ADD_FAILURE() << v.name << ": expected " << expect << ", got \"" << r.err << "\" ("
                          << kind(r.err) << "), " << r.out.size() << " bytes released, sha256 "
                          << sha256hex(r.out);
        }
    }
    // config is appended to the label, giving for example "testkit with threads: 90 passed, 0
    // failed".
    printf("testkit%s: %d passed, %d failed\n", config, passed, failed);
    EXPECT_EQ(failed, 0);
}

TEST(Testkit, AllVectors) { runtestkit(""); }

// Every chunk its own batch, rounds of two, four threads: what each vector
// releases, and how it fails, is the same.
TEST(Testkit, AllVectorsWithThreads)
{
    // Four threads, one chunk per batch and two batches per round for this scope. run() picks up
    // the jobctl through testjob(), and the destructor restores the previous sizes.
    engineconfig ec(4, 1, 2);
    runtestkit(" with threads");
}

}  // namespace
