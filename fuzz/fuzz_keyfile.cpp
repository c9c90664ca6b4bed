// The key-file parser (read_keyfile in src/host/identity.cpp) over arbitrary
// file contents, and idlist_add over arbitrary identity strings.
//
// read_keyfile is private to identity.cpp, so this file includes that
// source whole; R's headers and library are only needed to compile and
// link the routines around it, none of which is called. The fuzzer's bytes
// are served as a file from a memfd through /proc/self/fd.
//
// Properties:
//  - the result is one of the parser's own messages;
//  - on success every key read is one of the file's lines: the identity
//    string of the key, trimmed as the parser trims lines, and there are as
//    many keys as lines that start "AGE-SECRET-KEY-1" (before the first
//    NUL byte, where the parser's text ends);
//  - idlist_add accepts a text exactly when it is a 74-character identity
//    string whose key re-encodes to its first 67 characters (the key's
//    bits; the last data character also carries 4 unchecked bits).
#include <sys/mman.h>
#include <unistd.h>

#include <string>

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

std::string identity_text(const uint8_t *key)
{
    char text[91];
    FZ_CHECK(bech32encode("age-secret-key-", key, 32, text) == 1, "identity encodes");
    std::string s(text);
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return s;
}

int memfile()
{
    static int fd = -1;
    if (fd < 0) {
        fd = memfd_create("keyfile", 0);
        FZ_CHECK(fd >= 0, "memfd_create");
    }
    return fd;
}

void keyfile(const uint8_t *data, size_t size)
{
    int fd = memfile();
    FZ_CHECK(ftruncate(fd, 0) == 0, "ftruncate");
    FZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "pwrite");
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    keyarray keys = {nullptr, 0, 0};
    char msg[512];
    const char *failure = read_keyfile(path, &keys, msg);
    FZ_CHECK(keys.count <= keys.capacity, "count within capacity");

    // The text as the parser sees it: up to the first NUL, split at "\n".
    std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    std::vector<std::string> idlines;
    bool armor = false;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        std::string line = trimmed(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (line.compare(0, 14, "-----BEGIN AGE") == 0 || line.find(age_version_line) != std::string::npos)
            armor = true;
        else if (line.compare(0, 16, "AGE-SECRET-KEY-1") == 0)
            idlines.push_back(line);
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }

    if (!failure) {
        FZ_CHECK(!armor, "armor or an age header refuses the file");
        FZ_CHECK(keys.count >= 1 && static_cast<size_t>(keys.count) == idlines.size(),
                 "one key per identity line");
        for (int64_t i = 0; i < keys.count; i++) {
            std::string id = identity_text(keys.keys + 32 * i);
            FZ_CHECK(idlines[i].size() == 74 && idlines[i].compare(0, 67, id, 0, 67) == 0,
                     "each key is its line's identity");
        }
    } else {
        std::string f(failure);
        FZ_CHECK(f == "passphrase-encrypted key files are not supported" ||
                     f == "failed to parse identity in key file" ||
                     f == "no age identities in key file" || f == "key file is too large",
                 "a parser message");
        if (f == "no age identities in key file")
            FZ_CHECK(idlines.empty() && !armor, "no identity line");
        if (f == "passphrase-encrypted key files are not supported")
            FZ_CHECK(armor, "armor or an age header is there");
    }
    keyarray_free(&keys);
}

void identity_string(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    keyarray keys = {nullptr, 0, 0};
    int added = idlist_add(&keys, text.c_str());
    FZ_CHECK(added == 0 || added == 1, "idlist_add returns 1 or 0 here");
    if (added) {
        FZ_CHECK(keys.count == 1 && text.size() == 74, "one key from 74 characters");
        FZ_CHECK(text.compare(0, 67, identity_text(keys.keys), 0, 67) == 0,
                 "the key re-encodes to the text");
    } else {
        FZ_CHECK(keys.count == 0, "nothing added");
    }
    keyarray_free(&keys);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A lone identity string is at most 74 characters; longer inputs are
    // key files, and so is anything with a line break.
    if (size <= 80 && !memchr(data, '\n', size))
        identity_string(data, size);
    keyfile(data, size);
    return 0;
}
