// The key-file parser (read_keyfile in src/host/identity.cpp) over arbitrary
// file contents, the recipients-file parser (recipients_lines) over the
// same contents, and idlist_add over arbitrary identity strings.
//
// read_keyfile is private to identity.cpp, so this file includes that
// source whole; R's headers and library are only needed to compile and
// link the routines around it, none of which is called. The fuzzer's bytes
// are served as a file from a memfd through /proc/self/fd.
//
// Properties:
//  - the result is one of the parser's own messages, and a message that
//    names a line names the right one: the first NUL byte's, or the first
//    line (without a CR before its LF) that is not blank, a "#" comment or
//    an identity of either type in upper case with nothing around it;
//  - a file with a line that starts "age1" and none that starts
//    "AGE-SECRET-KEY-" (both in any case, trimmed) is a recipients file;
//  - a file that starts with the age version line, or whose first
//    non-blank line is the armor begin line, is an encrypted key file, and
//    only such a file: without a passphrase (no scrypt work is done here)
//    it needs one when its header parses to one scrypt stanza, and is
//    refused otherwise, as encrypted to recipients or with a damaged
//    header;
//  - on success the identities are the file's key lines in order, each the
//    identity string of its key (X25519) or seed (hybrid), and every other
//    line is blank or a comment;
//  - a recipients file is a key file exactly when it is encrypted or has a
//    line that starts "AGE-SECRET-KEY-" in any case; otherwise it is read
//    when every line that is not blank or a "#" comment is a recipient
//    string of a known type (one per such line), and a refusal names the
//    first line that is not (or the first NUL byte's);
//  - idlist_add accepts a text exactly when it is an identity string of 74
//    (X25519) or 77 (hybrid, "AGE-SECRET-KEY-PQ-") characters, all upper or
//    all lower case, that is the encoding of its key.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_util.h"

#include "../src/host/identity.cpp"

using namespace fz;

namespace {

std::string trimmed(std::string s)
{
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

std::string upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return s;
}

// The identity string (upper case) of the list's i-th identity.
std::string identity_text(const idlist &list, int64_t i)
{
    int type = list.types.data[i];
    int64_t at = 0;
    for (int64_t j = 0; j < i; j++)
        at += list.types.data[j] == type;
    const uint8_t *secret =
        type == IDENTITY_PQ ? reinterpret_cast<const pqidentity *>(list.pq.data)[at].seed
                            : reinterpret_cast<const x25519identity *>(list.x25519.data)[at].secret;
    char text[91];
    FZ_CHECK(bech32encode(type == IDENTITY_PQ ? "age-secret-key-pq-" : "age-secret-key-", secret,
                          32, text) == 1,
             "identity encodes");
    return upper(text);
}

bool keyline(const std::string &line) { return upper(line.substr(0, 15)) == "AGE-SECRET-KEY-"; }

int memfile()
{
    static int fd = -1;
    if (fd < 0) {
        fd = memfd_create("keyfile", 0);
        FZ_CHECK(fd >= 0, "memfd_create");
    }
    return fd;
}

// 1 when the (trimmed) line is a recipient string of a known type.
bool recipient(const std::string &line)
{
    std::vector<char> copy(line.begin(), line.end());
    copy.push_back(0);
    uint8_t key[PQ_RECIPIENT_SIZE];
    if (line.size() == X25519_RECIPIENT_LEN)
        return x25519pubkey(copy.data(), key) == 1;
    if (line.size() == PQ_RECIPIENT_LEN)
        return pqpubkey(copy.data(), key) == 1;
    return false;
}

void recipients(const std::string &text, const std::vector<std::string> &lines,
                const std::vector<size_t> &idlines, bool encrypted, size_t nul, size_t nulline)
{
    char msg[512];
    int keyfile = 0;
    int64_t count = recipients_lines(text.data(), text.size(), msg, &keyfile);
    FZ_CHECK((keyfile == 1) == (encrypted || !idlines.empty()), "key files are told apart");
    if (keyfile) {
        FZ_CHECK(count == -1, "a key file is refused");
        return;
    }
    std::vector<size_t> entries;  // 1-based numbers of the lines that are not blank or comments
    for (size_t i = 0; i < lines.size(); i++)
        if (!lines[i].empty() && lines[i][0] != '#')
            entries.push_back(i + 1);
    size_t bad = 0;
    for (size_t n : entries)
        if (!recipient(lines[n - 1])) {
            bad = n;
            break;
        }
    if (count >= 0) {
        FZ_CHECK(nul == std::string::npos && bad == 0 && !entries.empty(), "a valid file");
        FZ_CHECK(static_cast<size_t>(count) == entries.size(), "one recipient per entry");
        return;
    }
    size_t number = 0;
    char what[64] = "";
    if (sscanf(msg, "recipients file line %zu: %63[^\n]", &number, what) == 2) {
        if (std::string(what) == "NUL byte") {
            FZ_CHECK(number == nulline, "the NUL byte's line");
        } else {
            FZ_CHECK(nul == std::string::npos && number == bad, "the first line that is no recipient");
        }
    } else {
        FZ_CHECK(std::string(msg) == "no recipients in recipients file" && entries.empty() &&
                     nul == std::string::npos,
                 "no entries");
    }
}

void keyfile(const uint8_t *data, size_t size)
{
    int fd = memfile();
    FZ_CHECK(ftruncate(fd, 0) == 0, "ftruncate");
    FZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "pwrite");
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    idlist keys;
    idlist_init(&keys);
    char msg[512];
    keypass kp = {nullptr, 0, 0};
    const char *failure = read_keyfile(path, &keys, msg, &kp, nullptr);
    FZ_CHECK(keys.types.count == keys.x25519.count + keys.pq.count &&
                 keys.types.count <= keys.types.capacity &&
                 keys.x25519.count <= keys.x25519.capacity && keys.pq.count <= keys.pq.capacity,
             "counts add up and stay within capacity");

    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> lines, exact;
    for (size_t start = 0;;) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
        lines.push_back(trimmed(line));
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        exact.push_back(line);
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    size_t firstfull = 0;
    while (firstfull < lines.size() && lines[firstfull].empty())
        firstfull++;
    bool encrypted = text.compare(0, 22, "age-encryption.org/v1\n") == 0 ||
                     (firstfull < lines.size() && lines[firstfull] == std::string(armorfirst, 34));
    size_t nul = text.find('\0');
    size_t nulline = nul == std::string::npos ? 0 : 1 + std::count(text.begin(), text.begin() + nul, '\n');
    std::vector<size_t> idlines;  // 1-based numbers of the key lines
    bool recipientsfile = false;
    for (size_t i = 0; i < lines.size(); i++) {
        if (keyline(lines[i]))
            idlines.push_back(i + 1);
        recipientsfile |= upper(lines[i].substr(0, 4)) == "AGE1";
    }
    recipientsfile &= idlines.empty();
    // The first line age would not read as blank, a comment or an identity
    // of the form it writes (whether the key decodes is checked by
    // idlist_add, below).
    size_t strange = 0;
    for (size_t i = 0; i < exact.size() && !strange; i++) {
        const std::string &l = exact[i];
        bool fine = l.empty() || l[0] == '#' ||
                    (l.compare(0, 15, "AGE-SECRET-KEY-") == 0 && l == trimmed(l));
        if (!fine)
            strange = i + 1;
    }

    if (!failure) {
        FZ_CHECK(!encrypted && nul == std::string::npos && !recipientsfile && !strange,
                 "neither encrypted nor holding a NUL, a recipients file or a strange line");
        FZ_CHECK(keys.types.count >= 1 && static_cast<size_t>(keys.types.count) == idlines.size(),
                 "one key per key line");
        for (int64_t i = 0; i < keys.types.count; i++)
            FZ_CHECK(exact[idlines[i] - 1] == identity_text(keys, i),
                     "each key is its line's identity");
    } else {
        std::string f(failure);
        size_t number = 0;
        char what[128] = "";
        bool lined = sscanf(failure, "key file line %zu: %127[^\n]", &number, what) == 2;
        bool refused = f == "key file is encrypted to recipients, not to a passphrase" ||
                       f.rfind("encrypted key file: damaged header: ", 0) == 0 ||
                       f == "encrypted key file: armor format error";
        static const char *const whats[] = {
            "NUL byte", "invalid identity",
            "identity in lower case (age reads identities in upper case only)",
            "spaces or tabs before or after the text (age reads no such line)",
            "age plugin identities are not supported", "a recipient (public key), not an identity",
            "SSH keys are not supported", "not an identity or a comment (comments start with #)"};
        bool known = false;
        for (const char *w : whats)
            known |= std::string(what) == w;
        bool recipientsmsg = f == "a recipients file (public keys), not a key file";
        FZ_CHECK(f == "key file is passphrase-encrypted" || refused || recipientsmsg ||
                     f == "no age identities in key file" || f == "key file is too large" ||
                     (lined && known),
                 "a parser message");
        FZ_CHECK(recipientsmsg == (recipientsfile && !encrypted && nul == std::string::npos),
                 "recipients files are told apart");
        FZ_CHECK((f == "key file is passphrase-encrypted" || refused) == encrypted,
                 "encrypted files, and only they, are read as such");
        FZ_CHECK((f == "key file is passphrase-encrypted") == (kp.needed == 1),
                 "a passphrase is needed exactly when the file says so");
        if (f == "no age identities in key file")
            FZ_CHECK(idlines.empty() && nul == std::string::npos, "no key line");
        if (lined && std::string(what) == "NUL byte")
            FZ_CHECK(number == nulline, "the NUL byte's line");
        if (lined && std::string(what) != "NUL byte") {
            FZ_CHECK(nul == std::string::npos, "a NUL is found first");
            if (std::string(what) == "invalid identity")
                FZ_CHECK(std::find(idlines.begin(), idlines.end(), number) != idlines.end() &&
                             (!strange || number <= strange),
                         "an identity line is named, the first bad line");
            else
                FZ_CHECK(number == strange, "the first strange line is named");
            size_t before = static_cast<size_t>(
                std::lower_bound(idlines.begin(), idlines.end(), number) - idlines.begin());
            FZ_CHECK(static_cast<size_t>(keys.types.count) == before,
                     "every key line before it was read");
        }
    }
    idlist_free(&keys);
    recipients(text, lines, idlines, encrypted, nul, nulline);
}

void identity_string(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    idlist keys;
    idlist_init(&keys);
    int added = idlist_add(&keys, text.c_str());
    FZ_CHECK(added == 0 || added == 1, "idlist_add returns 1 or 0 here");
    if (added == 1) {
        bool pq = keys.pq.count == 1;
        FZ_CHECK(keys.types.count == 1 && text.size() == (pq ? 77u : 74u),
                 "one key from 74 or 77 characters");
        FZ_CHECK(pq == (upper(text.substr(0, 18)) == "AGE-SECRET-KEY-PQ-"), "the type by prefix");
        FZ_CHECK(text == upper(text) || text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos,
                 "all upper or all lower case");
        FZ_CHECK(upper(text) == identity_text(keys, 0), "the key re-encodes to the text");
    } else {
        FZ_CHECK(keys.types.count == 0, "nothing added");
    }
    idlist_free(&keys);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A lone identity string is at most 77 characters; longer inputs are
    // key files, and so is anything with a line break.
    if (size <= 80 && !memchr(data, '\n', size))
        identity_string(data, size);
    keyfile(data, size);
    return 0;
}
