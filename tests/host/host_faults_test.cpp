// The registered routines under injected failures. R is embedded and the
// routines are called directly with R values. For every routine, fault class
// (heap, descriptor, randomness) and n = 1, 2, ..., the n-th call of that
// class fails; the run ends at the first n that the call no longer reaches.
// After every call:
//  - the pair is a failure of a kind the routine may report, with a message
//    that names the injected cause, or a success with correct output (the
//    fault was harmless: a result the routine may ignore);
//  - the output directory holds no temporary file, and the target is
//    exactly as before the call (absent, or its old bytes) unless the call
//    succeeded;
//  - all eight memory-stream slots are free;
// and after each group, with R's garbage collected, nothing has leaked
// (LeakSanitizer, in the default sanitizer build).
//
// Beside the injected faults: the memory-stream table nearly full, R failing
// to allocate the result vector (the routine unwinds through its cleanup),
// and a full file system: a real tmpfs mounted for the test when the process
// may mount one; otherwise the injected ENOSPC runs stand in for it.
//
// TW_FAULT_TRACE=1 in the environment prints every run: routine, class, n,
// kind and message.
#include "host/host.h"
#include "runtime/runtime.h"
#include "stream/stream.h"
#include "runtime_testutil.h"

#define CSTACK_DEFNS
#include <R_ext/Memory.h>
#include <Rembedded.h>
#include <Rinterface.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define TW_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_ASAN 1
#endif
#endif

#ifdef TW_ASAN
#include <sanitizer/lsan_interface.h>

// R keeps allocations of its own until exit (and some for good); only the
// library's blocks are of interest. Leak checking is on whatever the
// environment says.
extern "C" const char *__lsan_default_suppressions() { return "leak:libR.so\n"; }
extern "C" const char *__asan_default_options() { return "detect_leaks=1"; }
#endif

// Set by R's SIGINT handler; R's headers declare it for graphics devices
// only.
extern "C" int R_interrupts_pending;

// The in-memory routines' test hook: the result vector's bytes after a
// failure has wiped them.
extern void (*result_wiped_observer)(const uint8_t *block, uint64_t size);

namespace {

using bytes = std::string;

/// R values ///
// Arguments live for the whole program: preserved, never released.

SEXP keep(SEXP x)
{
    R_PreserveObject(x);
    return x;
}
SEXP str(const std::string &s) { return keep(Rf_mkString(s.c_str())); }
SEXP strs(const std::vector<std::string> &v)
{
    SEXP x = keep(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(v.size())));
    for (size_t i = 0; i < v.size(); i++)
        SET_STRING_ELT(x, static_cast<R_xlen_t>(i), Rf_mkChar(v[i].c_str()));
    return x;
}
SEXP lgl(int v) { return keep(Rf_ScalarLogical(v)); }
SEXP lgls(const std::vector<int> &v)
{
    SEXP x = keep(Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(v.size())));
    for (size_t i = 0; i < v.size(); i++)
        LOGICAL(x)[i] = v[i];
    return x;
}
SEXP integer(int v) { return keep(Rf_ScalarInteger(v)); }
SEXP rawvec(const bytes &b)
{
    SEXP x = keep(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(b.size())));
    if (!b.empty())
        memcpy(RAW(x), b.data(), b.size());
    return x;
}

std::string kindof(SEXP pair) { return R_CHAR(STRING_ELT(VECTOR_ELT(pair, 0), 0)); }
// The message of a failure pair, "" for a success.
std::string messageof(SEXP pair)
{
    SEXP m = VECTOR_ELT(pair, 1);
    return TYPEOF(m) == STRSXP ? R_CHAR(STRING_ELT(m, 0)) : "";
}
bytes rawof(SEXP x) { return bytes(reinterpret_cast<const char *>(RAW(x)), XLENGTH(x)); }

// The value of a success pair; fails the test otherwise.
SEXP valueof(SEXP pair)
{
    EXPECT_EQ(kindof(pair), "") << messageof(pair);
    return VECTOR_ELT(pair, 1);
}

/// Files ///

std::optional<bytes> slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void spit(const std::string &path, const bytes &b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
    ASSERT_TRUE(f.good()) << path;
}

std::vector<std::string> names(const std::string &dir)
{
    std::vector<std::string> v;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return v;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            v.push_back(e->d_name);
    closedir(d);
    std::sort(v.begin(), v.end());
    return v;
}

std::string scratch()
{
    static std::string root;
    if (root.empty()) {
        const char *t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/tw-faults-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data()))
            abort();
        root = buf.data();
    }
    return root;
}

std::string subdir(const std::string &name)
{
    std::string d = scratch() + "/" + name;
    mkdir(d.c_str(), 0700);
    return d;
}

// Deterministic filler, so that failures reproduce.
bytes pattern(size_t n, uint32_t seed)
{
    bytes b(n, 0);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<char>(x >> 24);
    }
    return b;
}

/// Library state ///

// All eight memory-stream slots are free: eight write streams open (a write
// stream allocates nothing until written) and a ninth does not.
::testing::AssertionResult slotsfree()
{
    int32_t fds[9];
    int n = 0;
    while (n < 9 && (fds[n] = memopen_write()) != -1)
        n++;
    for (int i = 0; i < n; i++)
        memclose(fds[i]);
    if (n != 8)
        return ::testing::AssertionFailure() << n << " of 8 memory-stream slots free";
    return ::testing::AssertionSuccess();
}

void expectnoleaks()
{
#ifdef TW_ASAN
    R_gc();
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found leaks (above)";
#endif
}

/// Keys and inputs, made once without faults ///

struct key {
    SEXP handle;
    std::string secret;     // "AGE-SECRET-KEY-1..." or "AGE-SECRET-KEY-PQ-1..."
    std::string recipient;  // "age1..." or "age1pq1..."
};

// An X25519 key, or with pq a hybrid one.
key newkey(bool pq = false)
{
    key k;
    SEXP pair = Rf_protect(pq ? age_c_keygen_pq() : age_c_keygen());
    k.handle = keep(valueof(pair));
    Rf_unprotect(1);
    std::string path = subdir("keys") + "/k";
    unlink(path.c_str());
    pair = Rf_protect(age_c_identity_write(k.handle, str(path), str("t"), lgl(0)));
    EXPECT_EQ(kindof(pair), "");
    Rf_unprotect(1);
    std::istringstream lines(slurp(path).value_or(""));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("# public key: ", 0) == 0)
            k.recipient = line.substr(14);
        else if (line.rfind("AGE-SECRET-KEY-", 0) == 0)
            k.secret = line;
    }
    unlink(path.c_str());
    return k;
}

struct world {
    key a, b, c;              // c is the one the decryption handle opens with
    key p, q;                 // hybrid; q is the one the decryption handle opens with
    SEXP decider;             // handle with keys (unrelated, c, unrelated hybrid, q)
    SEXP recipients;          // a, b, c
    SEXP pqrecipients;        // p, q
    SEXP many;                // 99 fresh recipients, then c: a header over 8 KiB
    bytes plain;              // three payload chunks
    bytes x, xarmored, xmany, pw, pwarmored, xempty, xpq, xpqarmored;
    std::string keyfile;      // seven identities of both types: the arrays grow past 4
    std::vector<std::string> keyfilepubs;
    bytes keytext;            // what identity_write writes for handle a
    SEXP mixed;               // handle with keys (a, p, b)
    bytes mixedtext;          // what identity_write writes for it
    std::string lockedfile;   // the mixed handle's key file, armored, to "pw" at work factor 2
    std::string recipientsfile;  // a, p's recipient, b, with comments and blank lines
};

bytes encrypt(const bytes &plain, SEXP recipients, int armor)
{
    SEXP pair = Rf_protect(age_c_encrypt(rawvec(plain), recipients, lgl(armor)));
    bytes out = rawof(valueof(pair));
    Rf_unprotect(1);
    return out;
}

bytes encryptpw(const bytes &plain, int armor)
{
    SEXP pair = Rf_protect(
        age_c_encrypt_passphrase(rawvec(plain), str("pw"), lgl(armor), integer(2)));
    bytes out = rawof(valueof(pair));
    Rf_unprotect(1);
    return out;
}

// Decrypts without faults; nullopt when that fails.
std::optional<bytes> decrypt(const bytes &ct, SEXP handle)
{
    SEXP pair = Rf_protect(age_c_decrypt(rawvec(ct), handle));
    std::optional<bytes> out;
    if (kindof(pair).empty())
        out = rawof(VECTOR_ELT(pair, 1));
    Rf_unprotect(1);
    return out;
}

std::optional<bytes> decryptpw(const bytes &ct)
{
    SEXP pair = Rf_protect(age_c_decrypt_passphrase(rawvec(ct), str("pw")));
    std::optional<bytes> out;
    if (kindof(pair).empty())
        out = rawof(VECTOR_ELT(pair, 1));
    Rf_unprotect(1);
    return out;
}

std::vector<std::string> pubkeys(SEXP handle)
{
    std::vector<std::string> v;
    SEXP pair = Rf_protect(age_c_identity_pubkeys(handle));
    if (kindof(pair).empty()) {
        SEXP s = VECTOR_ELT(pair, 1);
        for (R_xlen_t i = 0; i < XLENGTH(s); i++)
            v.push_back(R_CHAR(STRING_ELT(s, i)));
    }
    Rf_unprotect(1);
    return v;
}

world &w()
{
    static world *state;
    if (state)
        return *state;
    state = new world;
    world &s = *state;
    s.a = newkey();
    s.b = newkey();
    s.c = newkey();
    s.p = newkey(true);
    s.q = newkey(true);
    key unrelated = newkey(), unrelatedpq = newkey(true);
    SEXP pair = Rf_protect(age_c_identity_parse(
        strs({unrelated.secret, s.c.secret, unrelatedpq.secret, s.q.secret}), lgls({0, 0, 0, 0})));
    s.decider = keep(valueof(pair));
    Rf_unprotect(1);
    pair = Rf_protect(
        age_c_identity_parse(strs({s.a.secret, s.p.secret, s.b.secret}), lgls({0, 0, 0})));
    s.mixed = keep(valueof(pair));
    Rf_unprotect(1);
    s.recipients = strs({s.a.recipient, s.b.recipient, s.c.recipient});
    s.pqrecipients = strs({s.p.recipient, s.q.recipient});
    std::vector<std::string> many;
    for (int i = 0; i < 99; i++)
        many.push_back(newkey().recipient);
    many.push_back(s.c.recipient);
    s.many = strs(many);

    s.plain = pattern(2 * 65536 + 5000, 7);
    s.x = encrypt(s.plain, s.recipients, 0);
    s.xarmored = encrypt(s.plain, s.recipients, 1);
    s.xmany = encrypt(pattern(1000, 8), s.many, 0);
    s.xempty = encrypt(bytes(), s.recipients, 0);
    s.pw = encryptpw(s.plain, 0);
    s.pwarmored = encryptpw(s.plain, 1);
    s.xpq = encrypt(s.plain, s.pqrecipients, 0);
    s.xpqarmored = encrypt(s.plain, s.pqrecipients, 1);

    s.keyfile = subdir("keys") + "/seven.txt";
    bytes text = "# a key file with comments\n\n";
    for (int i = 0; i < 7; i++) {
        key k = newkey(i % 3 == 1);
        text += "# public key: " + k.recipient + "\r\n" + k.secret + "\r\n";
        s.keyfilepubs.push_back(k.recipient);
    }
    spit(s.keyfile, text);

    std::string path = subdir("keys") + "/a.txt";
    unlink(path.c_str());
    pair = Rf_protect(age_c_identity_write(s.a.handle, str(path), str("t"), lgl(0)));
    EXPECT_EQ(kindof(pair), "");
    Rf_unprotect(1);
    s.keytext = slurp(path).value_or("");
    unlink(path.c_str());
    pair = Rf_protect(age_c_identity_write(s.mixed, str(path), str("t"), lgl(0)));
    EXPECT_EQ(kindof(pair), "");
    Rf_unprotect(1);
    s.mixedtext = slurp(path).value_or("");
    unlink(path.c_str());

    s.lockedfile = subdir("keys") + "/locked.age";
    unlink(s.lockedfile.c_str());
    pair = Rf_protect(age_c_identity_write_passphrase(s.mixed, str(s.lockedfile), str("t"), lgl(0),
                                                      str("pw"), integer(2)));
    EXPECT_EQ(kindof(pair), "");
    Rf_unprotect(1);
    s.recipientsfile = subdir("keys") + "/recipients.txt";
    spit(s.recipientsfile, "# team\n" + s.a.recipient + "\r\n\n  " + s.p.recipient + "\n" +
                               s.b.recipient);
    return s;
}

/// Scenarios ///

struct scenario {
    std::string name;
    std::function<SEXP()> call;
    std::vector<std::string> kinds;  // failure kinds the routine may report
    // Checks a success pair: the value, or the file written.
    std::function<void(SEXP pair)> ok;
    // File routines: the output directory, the target, and what the target
    // holds before every run (nullopt: it does not exist).
    std::string dir, target;
    std::optional<bytes> before;
    // The input file, which no run may change.
    std::string input;
    bytes inputbytes;
};

const char *classname(int cls)
{
    return cls == FAULT_ALLOC ? "alloc" : cls == FAULT_IO ? "io" : "random";
}

bool contains(const std::string &s, const std::string &part)
{
    return s.find(part) != std::string::npos;
}

// The failure message names the injected cause: the system's text for the
// injected errno, or one of the routines' own texts for that cause.
::testing::AssertionResult namescause(int cls, int err, const std::string &msg)
{
    for (unsigned char ch : msg)
        if (ch < 0x20 || ch > 0x7e)
            return ::testing::AssertionFailure() << "unprintable byte in \"" << msg << "\"";
    bool named = false;
    switch (cls) {
    case FAULT_ALLOC:
        named = contains(msg, strerror(ENOMEM)) || contains(msg, "out of memory") ||
                msg == "failed to allocate buffer";
        break;
    case FAULT_IO:
        named = contains(msg, strerror(err));
        break;
    case FAULT_RANDOM:
        // The temporary name's randomness is reported as EIO, with the
        // target's path.
        named = contains(msg, "failed to generate") ||
                msg.rfind(std::string(strerror(EIO)) + ": '", 0) == 0;
        break;
    }
    if (!named)
        return ::testing::AssertionFailure()
               << "\"" << msg << "\" does not name the injected " << classname(cls)
               << " failure (" << strerror(err) << ")";
    return ::testing::AssertionSuccess();
}

struct tally {
    long runs = 0;
    std::vector<std::string> harmless;
};

// Totals for the closing line.
long totalruns, totalharmless;
const char *fullfs = "not run";

// Fails the n-th call of the class for n = 1, 2, ... until the routine no
// longer reaches it, checking every run.
void runfaults(const scenario &s, int cls, int err, tally &t)
{
    static const bool trace = getenv("TW_FAULT_TRACE") != nullptr;
    std::vector<std::string> targetonly;
    if (!s.target.empty())
        targetonly.push_back(s.target.substr(s.target.rfind('/') + 1));

    for (long n = 1;; n++) {
        SCOPED_TRACE(s.name + ", " + classname(cls) + " (" + strerror(err) +
                     "), failing call " + std::to_string(n));
        if (!s.target.empty()) {
            if (s.before)
                spit(s.target, *s.before);
            else
                unlink(s.target.c_str());
        }
        fault_arm(cls, n, err);
        SEXP pair = Rf_protect(s.call());
        long calls = fault_calls(cls);
        fault_arm(cls, 0, 0);
        t.runs++;
        bool hit = calls >= n;
        std::string kind = kindof(pair), msg = messageof(pair);
        if (trace)
            fprintf(stderr, "%-36s %-6s %-24s n=%-3ld %s%s %s\n", s.name.c_str(),
                    classname(cls), strerror(err), n, hit ? "" : "(not reached) ",
                    kind.empty() ? "ok" : kind.c_str(), kind.empty() ? "" : msg.c_str());

        if (kind.empty()) {
            if (hit)
                t.harmless.push_back(s.name + ": " + classname(cls) + " call " +
                                     std::to_string(n) + " of " + std::to_string(calls) +
                                     " (" + strerror(err) + ")");
            s.ok(pair);
        } else {
            EXPECT_TRUE(hit) << "failed without a fault: " << kind << ": " << msg;
            EXPECT_NE(std::find(s.kinds.begin(), s.kinds.end(), kind), s.kinds.end())
                << "kind \"" << kind << "\": " << msg;
            EXPECT_TRUE(namescause(cls, err, msg));
        }
        if (!s.target.empty()) {
            bool present = kind.empty() || s.before.has_value();
            EXPECT_EQ(names(s.dir), present ? targetonly : std::vector<std::string>())
                << "output directory after " << (kind.empty() ? "success" : msg);
            if (!kind.empty()) {
                EXPECT_EQ(slurp(s.target), s.before) << "target changed by a failed call";
            }
        }
        if (!s.input.empty()) {
            EXPECT_EQ(slurp(s.input), s.inputbytes) << "input changed";
        }
        EXPECT_TRUE(slotsfree());
        Rf_unprotect(1);
        if (!hit || ::testing::Test::HasFatalFailure())
            break;
        ASSERT_LT(n, 100000) << "the routine never stops reaching the fault";
    }
}

void runall(const std::vector<scenario> &list)
{
    static const struct {
        int cls, err;
    } classes[] = {
        {FAULT_ALLOC, ENOMEM}, {FAULT_IO, EIO}, {FAULT_IO, ENOSPC}, {FAULT_RANDOM, EIO}};
    tally t;
    for (const scenario &s : list)
        for (auto c : classes)
            runfaults(s, c.cls, c.err, t);
    std::string harmless;
    for (const std::string &h : t.harmless)
        harmless += "\n  " + h;
    printf("%ld runs; harmless faults (the call succeeded): %zu%s\n", t.runs,
           t.harmless.size(), harmless.c_str());
    totalruns += t.runs;
    totalharmless += static_cast<long>(t.harmless.size());
    expectnoleaks();
}

/// Checks of a success ///

std::function<void(SEXP)> rawis(const bytes &expected)
{
    return [expected](SEXP pair) { EXPECT_EQ(rawof(valueof(pair)), expected); };
}

std::function<void(SEXP)> rawdecrypts(const bytes &expected, SEXP handle)
{
    return [expected, handle](SEXP pair) {
        bytes ct = rawof(valueof(pair));
        EXPECT_EQ(handle ? decrypt(ct, handle) : decryptpw(ct), expected);
    };
}

std::function<void(SEXP)> fileis(const std::string &target, const bytes &expected)
{
    return [target, expected](SEXP pair) {
        valueof(pair);
        EXPECT_EQ(slurp(target), expected);
    };
}

std::function<void(SEXP)> filedecrypts(const std::string &target, const bytes &expected,
                                       SEXP handle)
{
    return [target, expected, handle](SEXP pair) {
        valueof(pair);
        bytes ct = slurp(target).value_or("");
        EXPECT_EQ(handle ? decrypt(ct, handle) : decryptpw(ct), expected);
    };
}

// A file scenario: input written to its own directory, target in another.
// With exists, the target holds old bytes before every run and the call
// may replace it.
scenario filescenario(const std::string &name, const bytes &input, bool exists)
{
    scenario s;
    s.name = name + (exists ? " (replacing)" : " (new target)");
    std::string slug = name;
    std::replace(slug.begin(), slug.end(), ' ', '_');
    s.input = subdir("in") + "/" + slug + (exists ? "-r" : "-n");
    s.inputbytes = input;
    spit(s.input, input);
    s.dir = subdir("out-" + slug + (exists ? "-r" : "-n"));
    s.target = s.dir + "/target";
    if (exists)
        s.before = "old target bytes\n";
    return s;
}

/// Tests ///

TEST(HostFaults, InMemoryRoutines)
{
    world &s = w();
    std::vector<scenario> list;
    auto add = [&](std::string name, std::function<SEXP()> call, const char *kind,
                   std::function<void(SEXP)> ok, bool recipients = false) {
        scenario sc;
        sc.name = name;
        sc.call = call;
        sc.kinds = {kind, "internal"};
        if (recipients)
            sc.kinds.push_back("recipient");
        sc.ok = ok;
        list.push_back(sc);
    };
    SEXP plain = rawvec(s.plain), empty = rawvec(bytes());
    SEXP x = rawvec(s.x), xa = rawvec(s.xarmored), xmany = rawvec(s.xmany);
    SEXP pw = rawvec(s.pw), pwa = rawvec(s.pwarmored), xempty = rawvec(s.xempty);
    SEXP xpq = rawvec(s.xpq), xpqa = rawvec(s.xpqarmored);
    SEXP no = lgl(0), yes = lgl(1), pass = str("pw"), wf = integer(2);
    SEXP rec = s.recipients, pqrec = s.pqrecipients, dec = s.decider;

    add("encrypt", [=] { return age_c_encrypt(plain, rec, no); }, "encrypt",
        rawdecrypts(s.plain, dec), true);
    add("encrypt armored", [=] { return age_c_encrypt(plain, rec, yes); }, "encrypt",
        rawdecrypts(s.plain, dec), true);
    add("encrypt empty", [=] { return age_c_encrypt(empty, rec, no); }, "encrypt",
        rawdecrypts(bytes(), dec), true);
    add("decrypt", [=] { return age_c_decrypt(x, dec); }, "decrypt", rawis(s.plain));
    add("decrypt armored", [=] { return age_c_decrypt(xa, dec); }, "decrypt", rawis(s.plain));
    add("decrypt 100 recipients", [=] { return age_c_decrypt(xmany, dec); }, "decrypt",
        rawis(pattern(1000, 8)));
    add("decrypt empty", [=] { return age_c_decrypt(xempty, dec); }, "decrypt", rawis(bytes()));
    add("encrypt hybrid", [=] { return age_c_encrypt(plain, pqrec, no); }, "encrypt",
        rawdecrypts(s.plain, dec), true);
    add("decrypt hybrid", [=] { return age_c_decrypt(xpq, dec); }, "decrypt", rawis(s.plain));
    add("decrypt hybrid armored", [=] { return age_c_decrypt(xpqa, dec); }, "decrypt",
        rawis(s.plain));
    add("encrypt passphrase", [=] { return age_c_encrypt_passphrase(plain, pass, no, wf); },
        "encrypt", rawdecrypts(s.plain, nullptr));
    add("encrypt passphrase armored",
        [=] { return age_c_encrypt_passphrase(plain, pass, yes, wf); }, "encrypt",
        rawdecrypts(s.plain, nullptr));
    add("decrypt passphrase", [=] { return age_c_decrypt_passphrase(pw, pass); }, "decrypt",
        rawis(s.plain));
    add("decrypt passphrase armored", [=] { return age_c_decrypt_passphrase(pwa, pass); },
        "decrypt", rawis(s.plain));
    runall(list);
}

// The file routines and the raw-vector writer, each onto a new target and
// replacing an existing one.
std::vector<scenario> filescenarios()
{
    world &s = w();
    std::vector<scenario> list;
    SEXP no = lgl(0), yes = lgl(1), pass = str("pw"), wf = integer(2);
    SEXP dec = s.decider;
    for (bool exists : {false, true}) {
        SEXP over = exists ? yes : no;
        struct enc {
            const char *name;
            int armor;
            SEXP recipients;
        };
        for (enc e : {enc{"encrypt_path", 0, s.recipients},
                      enc{"encrypt_path armored", 1, s.recipients},
                      enc{"encrypt_path hybrid", 0, s.pqrecipients}}) {
            scenario sc = filescenario(e.name, s.plain, exists);
            SEXP in = str(sc.input), out = str(sc.target), armor = lgl(e.armor), rec = e.recipients;
            sc.call = [=] { return age_c_encrypt_path(in, out, rec, armor, over); };
            sc.kinds = {"io", "encrypt", "recipient"};
            sc.ok = filedecrypts(sc.target, s.plain, dec);
            list.push_back(sc);
        }
        for (enc e : {enc{"encrypt_path_passphrase", 0, nullptr},
                      enc{"encrypt_path_passphrase armored", 1, nullptr}}) {
            scenario sc = filescenario(e.name, s.plain, exists);
            SEXP in = str(sc.input), out = str(sc.target), armor = lgl(e.armor);
            sc.call = [=] {
                return age_c_encrypt_path_passphrase(in, out, pass, armor, wf, over);
            };
            sc.kinds = {"io", "encrypt"};
            sc.ok = filedecrypts(sc.target, s.plain, nullptr);
            list.push_back(sc);
        }
        struct dec_case {
            const char *name;
            const bytes *ct;
        };
        for (dec_case d : {dec_case{"decrypt_path", &s.x},
                           dec_case{"decrypt_path armored", &s.xarmored},
                           dec_case{"decrypt_path hybrid", &s.xpqarmored}}) {
            scenario sc = filescenario(d.name, *d.ct, exists);
            SEXP in = str(sc.input), out = str(sc.target);
            sc.call = [=] { return age_c_decrypt_path(in, out, dec, over); };
            sc.kinds = {"io", "decrypt"};
            sc.ok = fileis(sc.target, s.plain);
            list.push_back(sc);
        }
        for (dec_case d : {dec_case{"decrypt_path_passphrase", &s.pw},
                           dec_case{"decrypt_path_passphrase armored", &s.pwarmored}}) {
            scenario sc = filescenario(d.name, *d.ct, exists);
            SEXP in = str(sc.input), out = str(sc.target);
            sc.call = [=] { return age_c_decrypt_path_passphrase(in, out, pass, over); };
            sc.kinds = {"io", "decrypt"};
            sc.ok = fileis(sc.target, s.plain);
            list.push_back(sc);
        }
        struct write_case {
            const char *name;
            SEXP handle;
            const bytes *text;
        };
        for (write_case k : {write_case{"identity_write", s.a.handle, &s.keytext},
                             write_case{"identity_write mixed types", s.mixed, &s.mixedtext}}) {
            scenario kw = filescenario(k.name, bytes(), exists);
            kw.input.clear();
            SEXP out = str(kw.target), handle = k.handle, created = str("t");
            kw.call = [=] { return age_c_identity_write(handle, out, created, over); };
            kw.kinds = {"io"};
            kw.ok = fileis(kw.target, *k.text);
            list.push_back(kw);
        }

        // The encrypted key file holds fresh randomness: checked by reading
        // it back with its passphrase.
        scenario locked = filescenario("identity_write_passphrase", bytes(), exists);
        locked.input.clear();
        {
            SEXP out = str(locked.target), handle = s.mixed, created = str("t");
            SEXP pass = str("pw"), wf = integer(2), path = strs({locked.target}), flag = lgls({1});
            locked.call = [=] {
                return age_c_identity_write_passphrase(handle, out, created, over, pass, wf);
            };
            locked.kinds = {"io", "encrypt", "internal"};
            std::vector<std::string> pubs = pubkeys(s.mixed);
            locked.ok = [=](SEXP pair) {
                valueof(pair);
                SEXP back = Rf_protect(age_c_identity_parse_passphrase(path, flag, pass));
                EXPECT_EQ(pubkeys(valueof(back)), pubs);
                age_c_identity_free(VECTOR_ELT(back, 1));
                Rf_unprotect(1);
            };
        }
        list.push_back(locked);

        scenario raw = filescenario("write_raw", bytes(), exists);
        raw.input.clear();
        SEXP data = rawvec(s.x), target = str(raw.target);
        raw.call = [=] { return age_c_write_raw(data, target, over); };
        raw.kinds = {"io"};
        raw.ok = fileis(raw.target, s.x);
        list.push_back(raw);
    }
    return list;
}

TEST(HostFaults, FileRoutines) { runall(filescenarios()); }

// The same on a file system that refuses unnamed files: the named
// temporary file must never outlive a failure either.
TEST(HostFaults, FileRoutinesNamedFallback)
{
    output_unnamed_refused = 1;
    runall(filescenarios());
    output_unnamed_refused = 0;
}

/// Streamed R objects ///
// A failure inside R's (un)serialisation ends it with a condition of class
// "tarnwell_stream" instead of a result pair: caught here and made the pair
// the R functions make of it.

SEXP streambody(void *data) { return (*static_cast<std::function<SEXP()> *>(data))(); }

SEXP streamhandler(SEXP cond, void *)
{
    SEXP cls = Rf_getAttrib(cond, R_ClassSymbol);
    if (TYPEOF(cls) != STRSXP || strcmp(R_CHAR(STRING_ELT(cls, 0)), "tarnwell_stream") != 0) {
        SEXP msg = Rf_protect(Rf_eval(Rf_lang2(Rf_install("conditionMessage"), cond), R_BaseEnv));
        ADD_FAILURE() << "an R error, not a failure of the routine: " << R_CHAR(STRING_ELT(msg, 0));
        Rf_unprotect(1);
        return result_error("R error", "");
    }
    return result_error(R_CHAR(STRING_ELT(VECTOR_ELT(cond, 1), 0)),
                        R_CHAR(STRING_ELT(VECTOR_ELT(cond, 0), 0)));
}

std::function<SEXP()> streamed(std::function<SEXP()> call)
{
    return [call]() mutable { return R_tryCatchError(streambody, &call, streamhandler, nullptr); };
}

// The object of the streamed scenarios: 40000 doubles that compress
// little (about 5 payload chunks), in a list with a string.
SEXP streamobject()
{
    static SEXP object;
    if (object)
        return object;
    object = keep(Rf_allocVector(VECSXP, 2));
    SEXP doubles = Rf_allocVector(REALSXP, 40000);
    SET_VECTOR_ELT(object, 0, doubles);
    bytes b = pattern(40000 * sizeof(double), 21);
    for (R_xlen_t i = 0; i < 40000; i++) {
        uint32_t v;
        memcpy(&v, b.data() + 8 * i, sizeof v);
        REAL(doubles)[i] = v / 4294967296.0;
    }
    SET_VECTOR_ELT(object, 1, Rf_mkString("streamed"));
    return object;
}

std::function<void(SEXP)> isobject(SEXP expected)
{
    return [expected](SEXP pair) { EXPECT_TRUE(R_compute_identical(valueof(pair), expected, 0)); };
}

TEST(HostFaults, StreamedObjects)
{
    world &s = w();
    std::vector<scenario> list;
    SEXP object = streamobject(), no = lgl(0), yes = lgl(1), pass = str("pw"), wf = integer(2);
    SEXP dec = s.decider;
    // Files to read, made without faults.
    struct made {
        const char *name;
        bool passphrase, armor, compress;
    };
    std::string dir = subdir("rds");
    std::vector<std::pair<made, std::string>> files;
    for (made m : {made{"gzip", false, false, true}, made{"plain armored", false, true, false},
                   made{"passphrase gzip armored", true, true, true}}) {
        std::string path = dir + "/" + std::to_string(files.size());
        unlink(path.c_str());
        SEXP pair = Rf_protect(m.passphrase ? age_c_save_rds_passphrase(object, str(path), pass,
                                                                        lgl(m.armor), wf,
                                                                        lgl(m.compress), no)
                                            : age_c_save_rds(object, str(path), s.recipients,
                                                             lgl(m.armor), lgl(m.compress), no));
        valueof(pair);
        Rf_unprotect(1);
        files.emplace_back(m, path);
    }
    for (bool exists : {false, true}) {
        SEXP over = exists ? yes : no;
        for (const auto &f : files) {
            const made &m = f.first;
            scenario save = filescenario(std::string("save_rds ") + m.name, bytes(), exists);
            save.input.clear();
            SEXP out = str(save.target), armor = lgl(m.armor), compress = lgl(m.compress);
            SEXP rec = s.recipients;
            save.call = streamed([=] {
                return m.passphrase
                           ? age_c_save_rds_passphrase(object, out, pass, armor, wf, compress, over)
                           : age_c_save_rds(object, out, rec, armor, compress, over);
            });
            save.kinds = {"io", "encrypt", "internal", "recipient"};
            bool passphrase = m.passphrase;
            save.ok = [=](SEXP pair) {
                valueof(pair);
                SEXP back = Rf_protect(passphrase ? age_c_read_rds_passphrase(out, pass)
                                                  : age_c_read_rds(out, dec));
                isobject(object)(back);
                Rf_unprotect(1);
            };
            list.push_back(save);
        }
    }
    for (const auto &f : files) {
        const made &m = f.first;
        scenario read;
        read.name = std::string("read_rds ") + m.name;
        SEXP in = str(f.second);
        bool passphrase = m.passphrase;
        read.call = streamed([=] {
            return passphrase ? age_c_read_rds_passphrase(in, pass) : age_c_read_rds(in, dec);
        });
        read.kinds = {"io", "decrypt", "internal"};
        read.ok = isobject(object);
        read.input = f.second;
        read.inputbytes = slurp(f.second).value_or("");
        list.push_back(read);
    }
    runall(list);
}

/// Connections ///
// tw_file()'s routines with R's readers and writers around them, as R runs
// them: the connection made, its plaintext read whole with readBin() or
// written with writeBin(), a writer finished, the connection closed. A
// failure raised inside R's reader or writer (the package's condition) is
// caught and made the pair the R functions show.

struct rcaught {
    SEXP call;
};

SEXP caughtbody(void *data) { return result_ok(Rf_eval(static_cast<rcaught *>(data)->call, R_GlobalEnv)); }

SEXP caughthandler(SEXP cond, void *)
{
    SEXP cls = Rf_getAttrib(cond, R_ClassSymbol);
    SEXP names = Rf_getAttrib(cond, R_NamesSymbol);
    if (TYPEOF(cls) != STRSXP || XLENGTH(cls) != 4 ||
        strcmp(R_CHAR(STRING_ELT(cls, 1)), "tarnwell_error") != 0 || XLENGTH(names) != 3) {
        SEXP msg = Rf_protect(Rf_eval(Rf_lang2(Rf_install("conditionMessage"), cond), R_BaseEnv));
        ADD_FAILURE() << "an R error, not the package's: " << R_CHAR(STRING_ELT(msg, 0));
        Rf_unprotect(1);
        return result_error("R error", "");
    }
    std::string kind = R_CHAR(STRING_ELT(VECTOR_ELT(cond, 2), 0));
    EXPECT_EQ(std::string(R_CHAR(STRING_ELT(cls, 0))), "tarnwell_error_" + kind);
    return result_error(kind.c_str(), R_CHAR(STRING_ELT(VECTOR_ELT(cond, 0), 0)));
}

// f(args) evaluated in R: ("", value), or the package's condition as a pair.
SEXP caught(SEXP call)
{
    Rf_protect(call);
    rcaught c = {call};
    SEXP pair = R_tryCatchError(caughtbody, &c, caughthandler, nullptr);
    Rf_unprotect(1);
    return pair;
}

void closeconn(SEXP con)
{
    Rf_eval(Rf_lang2(Rf_install("close"), con), R_GlobalEnv);
}

// Opens with open (a pair), reads everything with readBin(), closes.
SEXP connread(const std::function<SEXP()> &open)
{
    SEXP pair = Rf_protect(open());
    if (!kindof(pair).empty()) {
        Rf_unprotect(1);
        return pair;
    }
    SEXP con = VECTOR_ELT(pair, 1);
    SEXP read = Rf_protect(caught(Rf_lang4(Rf_install("readBin"), con, Rf_mkString("raw"),
                                           Rf_ScalarReal(1e7))));
    closeconn(con);
    Rf_unprotect(2);
    return read;
}

// Opens with open, writes data with writeBin() in two calls, finishes and
// closes; a failed write is abandoned (finished without naming).
SEXP connwrite(const std::function<SEXP()> &open, SEXP data)
{
    SEXP pair = Rf_protect(open());
    if (!kindof(pair).empty()) {
        Rf_unprotect(1);
        return pair;
    }
    SEXP con = VECTOR_ELT(pair, 1);
    SEXP wrote = Rf_protect(caught(Rf_lang3(Rf_install("writeBin"), data, con)));
    if (kindof(wrote).empty())
        wrote = Rf_protect(caught(Rf_lang3(Rf_install("writeBin"), data, con)));
    else
        Rf_protect(wrote);
    SEXP done = Rf_protect(age_c_conn_finish(con, lgl(kindof(wrote).empty())));
    closeconn(con);
    SEXP result = kindof(wrote).empty() ? done : wrote;
    Rf_unprotect(4);
    return result;
}

std::vector<scenario> connscenarios()
{
    world &s = w();
    std::vector<scenario> list;
    SEXP no = lgl(0), yes = lgl(1), pass = str("pw"), wf = integer(2), nil = R_NilValue;
    SEXP rb = str("rb"), wb = str("wb"), dec = s.decider, rec = s.recipients;
    struct readcase {
        const char *name;
        const bytes *file;
        bool passphrase;
    };
    for (readcase r : {readcase{"conn_read", &s.x, false},
                       readcase{"conn_read armored", &s.xarmored, false},
                       readcase{"conn_read passphrase armored", &s.pwarmored, true}}) {
        scenario sc = filescenario(r.name, *r.file, false);
        sc.name = r.name;
        sc.target.clear();
        SEXP in = str(sc.input);
        bool passphrase = r.passphrase;
        sc.call = [=] {
            return connread([=] {
                return passphrase ? age_c_conn_read(in, rb, nil, pass)
                                  : age_c_conn_read(in, rb, dec, nil);
            });
        };
        sc.kinds = {"io", "decrypt", "internal"};
        sc.ok = rawis(s.plain);
        list.push_back(sc);
    }
    SEXP data = rawvec(s.plain);
    for (bool exists : {false, true}) {
        SEXP over = exists ? yes : no;
        for (bool passphrase : {false, true}) {
            scenario sc = filescenario(passphrase ? "conn_write passphrase armored" : "conn_write",
                                       bytes(), exists);
            sc.input.clear();
            SEXP out = str(sc.target);
            sc.call = [=] {
                return connwrite([=] {
                    return passphrase ? age_c_conn_write(out, wb, nil, pass, wf, yes, over)
                                      : age_c_conn_write(out, wb, rec, nil, wf, no, over);
                }, data);
            };
            sc.kinds = {"io", "encrypt", "internal", "recipient"};
            // Written twice over.
            bytes twice = s.plain + s.plain;
            sc.ok = filedecrypts(sc.target, twice, passphrase ? nullptr : dec);
            list.push_back(sc);
        }
    }
    return list;
}

TEST(HostFaults, Connections) { runall(connscenarios()); }

TEST(HostFaults, ConnectionsNamedFallback)
{
    output_unnamed_refused = 1;
    runall(connscenarios());
    output_unnamed_refused = 0;
}

TEST(HostFaults, IdentityRoutines)
{
    world &s = w();
    std::vector<scenario> list;
    auto check = [](std::vector<std::string> expected) {
        return [expected](SEXP pair) {
            SEXP handle = valueof(pair);
            EXPECT_EQ(pubkeys(handle), expected);
            age_c_identity_free(handle);
        };
    };
    scenario file;
    file.name = "identity_parse key file";
    SEXP path = strs({s.keyfile, s.c.secret}), flags = lgls({1, 0});
    file.call = [=] { return age_c_identity_parse(path, flags); };
    file.kinds = {"identity"};
    std::vector<std::string> pubs = s.keyfilepubs;
    pubs.push_back(s.c.recipient);
    file.ok = check(pubs);
    file.input = s.keyfile;
    file.inputbytes = slurp(s.keyfile).value_or("");
    list.push_back(file);

    scenario strings;
    strings.name = "identity_parse strings";
    std::vector<std::string> secrets, recipients;
    for (const key *k : {&s.a, &s.p, &s.b, &s.c, &s.q, &s.a, &s.b}) {
        secrets.push_back(k->secret);
        recipients.push_back(k->recipient);
    }
    SEXP texts = strs(secrets), none = lgls(std::vector<int>(secrets.size(), 0));
    strings.call = [=] { return age_c_identity_parse(texts, none); };
    strings.kinds = {"identity"};
    strings.ok = check(recipients);
    list.push_back(strings);

    scenario locked;
    locked.name = "identity_parse_passphrase encrypted key file";
    SEXP lockedpath = strs({s.c.secret, s.lockedfile}), lockedflags = lgls({0, 1});
    SEXP pass = str("pw");
    locked.call = [=] { return age_c_identity_parse_passphrase(lockedpath, lockedflags, pass); };
    locked.kinds = {"identity"};
    std::vector<std::string> lockedpubs = pubkeys(s.mixed);
    lockedpubs.insert(lockedpubs.begin(), s.c.recipient);
    locked.ok = check(lockedpubs);
    locked.input = s.lockedfile;
    locked.inputbytes = slurp(s.lockedfile).value_or("");
    list.push_back(locked);

    scenario merge;
    merge.name = "identity_merge";
    SEXP handles = Rf_protect(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(handles, 0, s.mixed);
    SET_VECTOR_ELT(handles, 1, s.decider);
    keep(handles);
    Rf_unprotect(1);
    merge.call = [=] { return age_c_identity_merge(handles); };
    merge.kinds = {"identity"};
    std::vector<std::string> merged = pubkeys(s.mixed), decider = pubkeys(s.decider);
    merged.insert(merged.end(), decider.begin(), decider.end());
    merge.ok = check(merged);
    list.push_back(merge);

    scenario exported;
    exported.name = "identity_export";
    SEXP mixed = s.mixed;
    exported.call = [=] { return age_c_identity_export(mixed); };
    exported.kinds = {"identity"};
    std::vector<std::string> mixedsecrets = {s.a.secret, s.p.secret, s.b.secret};
    exported.ok = [mixedsecrets](SEXP pair) {
        SEXP v = valueof(pair);
        std::vector<std::string> got;
        for (R_xlen_t i = 0; i < XLENGTH(v); i++)
            got.push_back(R_CHAR(STRING_ELT(v, i)));
        EXPECT_EQ(got, mixedsecrets);
    };
    list.push_back(exported);

    for (bool pq : {false, true}) {
        scenario gen;
        gen.name = pq ? "keygen_pq" : "keygen";
        gen.call = [pq] { return pq ? age_c_keygen_pq() : age_c_keygen(); };
        gen.kinds = {"internal"};
        gen.ok = [pq](SEXP pair) {
            SEXP handle = valueof(pair);
            std::vector<std::string> pubs = pubkeys(handle);
            EXPECT_EQ(pubs.size(), 1u);
            EXPECT_EQ(pubs.empty() ? 0 : pubs[0].size(), pq ? 1959u : 62u);
            age_c_identity_free(handle);
        };
        list.push_back(gen);
    }
    runall(list);
}

TEST(HostFaults, RecipientsAndInspection)
{
    world &s = w();
    std::vector<scenario> list;
    scenario rec;
    rec.name = "recipients_read";
    SEXP path = str(s.recipientsfile);
    rec.call = [=] { return age_c_recipients_read(path); };
    rec.kinds = {"recipient"};
    std::vector<std::string> expected = {s.a.recipient, s.p.recipient, s.b.recipient};
    rec.ok = [=](SEXP pair) {
        SEXP v = valueof(pair);
        std::vector<std::string> got;
        for (R_xlen_t i = 0; i < XLENGTH(v); i++)
            got.push_back(R_CHAR(STRING_ELT(v, i)));
        EXPECT_EQ(got, expected);
    };
    rec.input = s.recipientsfile;
    rec.inputbytes = slurp(s.recipientsfile).value_or("");
    list.push_back(rec);

    // Inspection of binary and armored files, in memory and by path.
    std::string dir = subdir("inspect");
    struct insp {
        const char *name;
        const bytes *file;
        int stanzas;
    };
    for (insp c : {insp{"x", &s.x, 3}, insp{"x armored", &s.xarmored, 3},
                   insp{"hybrid armored", &s.xpqarmored, 2}, insp{"passphrase", &s.pw, 1}}) {
        std::string file = dir + "/" + c.name;
        spit(file, *c.file);
        for (bool bypath : {false, true}) {
            scenario sc;
            sc.name = std::string("inspect ") + c.name + (bypath ? " (path)" : " (raw)");
            SEXP x = bypath ? str(file) : rawvec(*c.file);
            sc.call = [=] { return age_c_inspect(x); };
            sc.kinds = {"io", "internal"};
            int stanzas = c.stanzas;
            double plain = static_cast<double>(s.plain.size());
            sc.ok = [=](SEXP pair) {
                SEXP v = valueof(pair);
                EXPECT_EQ(XLENGTH(VECTOR_ELT(v, 1)), stanzas);
                EXPECT_EQ(REAL(VECTOR_ELT(v, 5))[0], plain);
            };
            if (bypath) {
                sc.input = file;
                sc.inputbytes = *c.file;
            }
            list.push_back(sc);
        }
    }
    runall(list);
}

// Every memory-stream slot but one (or all) taken by someone else: the
// in-memory routines need two, fail with ("internal", "failed to allocate
// buffer") and give back the one they got.
TEST(HostFaults, MemoryStreamsTaken)
{
    world &s = w();
    SEXP plain = rawvec(bytes("abc")), x = rawvec(s.x), pw = rawvec(s.pw);
    SEXP no = lgl(0), pass = str("pw"), wf = integer(2);
    std::vector<std::pair<const char *, std::function<SEXP()>>> calls = {
        {"encrypt", [&] { return age_c_encrypt(plain, s.recipients, no); }},
        {"decrypt", [&] { return age_c_decrypt(x, s.decider); }},
        {"encrypt passphrase", [&] { return age_c_encrypt_passphrase(plain, pass, no, wf); }},
        {"decrypt passphrase", [&] { return age_c_decrypt_passphrase(pw, pass); }},
    };
    for (int taken : {6, 7, 8}) {
        for (auto &c : calls) {
            SCOPED_TRACE(std::string(c.first) + " with " + std::to_string(taken) + " slots taken");
            std::vector<int32_t> fds;
            for (int i = 0; i < taken; i++)
                fds.push_back(memopen_write());
            SEXP pair = Rf_protect(c.second());
            if (taken == 6) {
                EXPECT_EQ(kindof(pair), "") << messageof(pair);
            } else {
                EXPECT_EQ(kindof(pair), "internal");
                EXPECT_EQ(messageof(pair), "failed to allocate buffer");
            }
            Rf_unprotect(1);
            for (int32_t fd : fds)
                memclose(fd);
            EXPECT_TRUE(slotsfree());
        }
    }
    expectnoleaks();
}

// R raises an error out of the result vector's allocation, which comes
// before any memory stream is opened or secret held: the routine unwinds
// through its protected step, whose cleanup frees the recipient keys, and
// leaves no stream open and nothing allocated. R's vector heap is capped and
// filled up to the cap, so that the result vector cannot be allocated.
struct rcall {
    std::function<void()> body;
    bool returned = false;
    std::string error;
};

SEXP rcallbody(void *data)
{
    rcall *c = static_cast<rcall *>(data);
    c->body();
    c->returned = true;
    return R_NilValue;
}

SEXP rcallhandler(SEXP cond, void *data)
{
    rcall *c = static_cast<rcall *>(data);
    SEXP msg = Rf_protect(Rf_eval(Rf_lang2(Rf_install("conditionMessage"), cond), R_BaseEnv));
    c->error = R_CHAR(STRING_ELT(msg, 0));
    Rf_unprotect(1);
    return R_NilValue;
}

// Runs body, catching an R error (its message in error).
void trycall(rcall &c) { R_tryCatchError(rcallbody, &c, rcallhandler, &c); }

// Sets R's vector heap limit in MB (R keeps the old one when the new one is
// below its current trigger) and returns the limit now in force.
double maxvsize(double mb)
{
    SEXP call = Rf_protect(Rf_lang2(Rf_install("mem.maxVSize"), Rf_ScalarReal(mb)));
    double now = Rf_asReal(Rf_eval(call, R_BaseEnv));
    Rf_unprotect(1);
    return now;
}

// What memclose saw of each write stream's block: every byte zero?
std::vector<bool> closedblocks;
void observeclose(const uint8_t *block, uint64_t capacity)
{
    bool zero = true;
    for (uint64_t i = 0; i < capacity && zero; i++)
        zero = block[i] == 0;
    closedblocks.push_back(zero);
}

TEST(HostUnwind, ResultVectorCannotBeAllocated)
{
    world &s = w();
    const size_t size = 4u << 20;
    SEXP plain = rawvec(pattern(size, 11));
    SEXP ct = rawvec(encrypt(pattern(size, 12), s.recipients, 0));
    SEXP ballast = keep(Rf_cons(R_NilValue, R_NilValue));
    struct unwindcase {
        const char *name;
        std::function<SEXP()> call;
    };
    std::vector<unwindcase> cases = {
        {"encrypt armored", [&] { return age_c_encrypt(plain, s.recipients, lgl(1)); }},
        {"decrypt", [&] { return age_c_decrypt(ct, s.decider); }},
    };
    for (const unwindcase &c : cases) {
        SCOPED_TRACE(c.name);
        // Cap the heap at the smallest limit R accepts (its current trigger),
        // fill it with 1 MB vectors, then free one: no vector of the output's
        // size fits any more.
        R_gc();
        double limit = 1;
        while (maxvsize(limit) == R_PosInf)
            limit += 1;
        rcall fill;
        fill.body = [&] {
            for (;;)
                SETCDR(ballast, Rf_cons(Rf_allocVector(RAWSXP, 1 << 20), CDR(ballast)));
        };
        trycall(fill);
        ASSERT_NE(CDR(ballast), R_NilValue);
        SETCDR(ballast, CDR(CDR(ballast)));
        R_gc();

        closedblocks.clear();
        memclose_observer = observeclose;
        rcall u;
        u.body = [&] { c.call(); };
        trycall(u);
        memclose_observer = nullptr;
        SETCDR(ballast, R_NilValue);
        maxvsize(R_PosInf);
        R_gc();
        EXPECT_FALSE(u.returned) << "the result vector fit under a limit of " << limit << " MB";
        EXPECT_NE(u.error.find("vector memory exhausted"), std::string::npos) << u.error;
        EXPECT_TRUE(closedblocks.empty()) << "no write stream was open";
        EXPECT_TRUE(slotsfree());
    }
    expectnoleaks();
}

// The in-memory routines write straight into the result vector. A file
// whose third chunk fails authentication has put the plaintext of the two
// before it there (released, then wiped by the routine) and that of the
// ones after it (opened alongside, never released, wiped by the engine);
// the failure must leave none of it. (Bytes never written keep whatever
// R's allocator left there.)
std::vector<std::pair<uint64_t, bool>> wipedresults;
const bytes *wipedplain;
void observewiped(const uint8_t *block, uint64_t size)
{
    bool clean = true;
    for (uint64_t at = 0; at + 64 <= size && clean; at += 64)
        clean = memcmp(block + at, wipedplain->data() + at, 64) != 0;
    wipedresults.emplace_back(size, clean);
}

TEST(HostWipe, FailedDecryptionLeavesNoPlaintextInTheResult)
{
    world &s = w();
    const size_t size = 5 * 65536 + 100;
    bytes plain = pattern(size, 13);
    struct tamper {
        const char *name;
        bytes ct;
        std::function<SEXP(SEXP)> call;
    };
    bytes x = encrypt(plain, s.recipients, 0), pw = encryptpw(plain, 0);
    const size_t third = 5 * 65552 + 116 - 2 * 65552 - 10;  // from the end
    x[x.size() - third] ^= 1;
    pw[pw.size() - third] ^= 1;
    SEXP pass = str("pw");
    std::vector<tamper> cases = {
        {"identity", x, [&](SEXP ct) { return age_c_decrypt(ct, s.decider); }},
        {"passphrase", pw, [&](SEXP ct) { return age_c_decrypt_passphrase(ct, pass); }},
    };
    for (const tamper &c : cases) {
        SCOPED_TRACE(c.name);
        wipedresults.clear();
        wipedplain = &plain;
        result_wiped_observer = observewiped;
        SEXP pair = Rf_protect(c.call(rawvec(c.ct)));
        result_wiped_observer = nullptr;
        EXPECT_EQ(kindof(pair), "decrypt");
        EXPECT_EQ(messageof(pair), "failed to decrypt: failed to decrypt and authenticate payload");
        Rf_unprotect(1);
        std::vector<std::pair<uint64_t, bool>> expect = {{size, true}};
        EXPECT_EQ(wipedresults, expect) << "the result vector, of the plaintext's size, clean";
        EXPECT_TRUE(slotsfree());
    }
    expectnoleaks();
}

// Output failures of every writer, as the kind "io" with the system's text
// and the target's path: a real full file system (a small tmpfs, the input
// elsewhere), and a file-size limit (RLIMIT_FSIZE, with SIGXFSZ ignored, so
// that the write past it fails with EFBIG). Each leaves the old target.
struct limitcase {
    const char *name;
    std::function<SEXP()> call;
};

std::vector<limitcase> writers(const std::string &target, const std::string &indir)
{
    world &s = w();
    bytes big = pattern(1 << 20, 9);
    std::string plainpath = indir + "/plain", xpath = indir + "/x", pwpath = indir + "/pw";
    spit(plainpath, big);
    spit(xpath, encrypt(big, s.recipients, 0));
    spit(pwpath, encryptpw(big, 0));
    SEXP yes = lgl(1), no = lgl(0), pass = str("pw"), wf = integer(2), out = str(target);
    SEXP plain = str(plainpath), x = str(xpath), pw = str(pwpath), bigraw = rawvec(big);
    SEXP wb = str("wb");
    return {
        {"encrypt_path", [=] { return age_c_encrypt_path(plain, out, s.recipients, no, yes); }},
        {"encrypt_path armored",
         [=] { return age_c_encrypt_path(plain, out, s.recipients, yes, yes); }},
        {"encrypt_path_passphrase",
         [=] { return age_c_encrypt_path_passphrase(plain, out, pass, no, wf, yes); }},
        {"decrypt_path", [=] { return age_c_decrypt_path(x, out, s.decider, yes); }},
        {"decrypt_path_passphrase",
         [=] { return age_c_decrypt_path_passphrase(pw, out, pass, yes); }},
        {"write_raw", [=] { return age_c_write_raw(bigraw, out, yes); }},
        {"save_rds",
         streamed([=] { return age_c_save_rds(streamobject(), out, s.recipients, no, no, yes); })},
        {"conn_write", [=] {
             return connwrite(
                 [=] { return age_c_conn_write(out, wb, s.recipients, R_NilValue, wf, no, yes); },
                 bigraw);
         }},
    };
}

// Runs each case onto target (holding old before), expecting the system's
// text for err and the path.
void expectiofailures(const std::vector<limitcase> &cases, const std::string &target, int err)
{
    std::string dir = target.substr(0, target.rfind('/'));
    std::vector<std::string> before = names(dir);
    bytes old = pattern(16384, 10);
    for (const limitcase &c : cases) {
        SCOPED_TRACE(c.name);
        spit(target, old);
        SEXP pair = Rf_protect(c.call());
        EXPECT_EQ(kindof(pair), "io");
        EXPECT_EQ(messageof(pair), std::string(strerror(err)) + ": '" + target + "'");
        EXPECT_EQ(names(dir), before);
        EXPECT_EQ(slurp(target), old);
        EXPECT_TRUE(slotsfree());
        Rf_unprotect(1);
    }
}

TEST(FullFileSystem, TmpfsTarget)
{
    world &s = w();
    std::string mnt = subdir("full");
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
        fullfs = "injected ENOSPC only (no tmpfs)";
        GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(errno)
                     << "); the injected ENOSPC runs stand in for a full file system";
    }
    fullfs = "tmpfs and injected ENOSPC";
    struct unmount {
        std::string dir;
        ~unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } guard{mnt};
    std::string target = mnt + "/target";
    spit(target, "");
    expectiofailures(writers(target, subdir("fullin")), target, ENOSPC);

    // Key files, onto a device with no room left at all.
    std::string filler = mnt + "/filler";
    {
        std::ofstream f(filler, std::ios::binary);
        bytes block(4096, 'x');
        while (f.write(block.data(), static_cast<std::streamsize>(block.size())))
            ;
    }
    SEXP out = str(target), yes = lgl(1), pass = str("pw"), wf = integer(2), t = str("t");
    expectiofailures(
        {{"identity_write", [=] { return age_c_identity_write(s.a.handle, out, t, yes); }},
         {"identity_write_passphrase",
          [=] { return age_c_identity_write_passphrase(s.a.handle, out, t, yes, pass, wf); }}},
        target, ENOSPC);

    // With room again, the key file is written.
    unlink(filler.c_str());
    SEXP pair = Rf_protect(age_c_identity_write(s.a.handle, out, t, yes));
    EXPECT_EQ(kindof(pair), "");
    EXPECT_EQ(slurp(target), s.keytext);
    Rf_unprotect(1);
    expectnoleaks();
}

TEST(FileSizeLimit, WritesPastItFailWithEFBIG)
{
    world &s = w();
    std::string dir = subdir("fsize");
    std::string target = dir + "/target";
    spit(target, "");
    std::vector<limitcase> cases = writers(target, subdir("fsizein"));
    SEXP out = str(target), yes = lgl(1), pass = str("pw"), wf = integer(2), t = str("t");
    cases.push_back({"identity_write", [=] { return age_c_identity_write(s.a.handle, out, t, yes); }});
    cases.push_back({"identity_write_passphrase", [=] {
        return age_c_identity_write_passphrase(s.a.handle, out, t, yes, pass, wf);
    }});
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    sighandler_t was = signal(SIGXFSZ, SIG_IGN);
    // Below the key files' size too; the old target (16 KiB) is written
    // before the limit is set, by each case.
    struct rlimit limit = saved;
    limit.rlim_cur = 100;
    std::vector<limitcase> limited;
    for (const limitcase &c : cases)
        limited.push_back({c.name, [c, limit, saved]() {
                               setrlimit(RLIMIT_FSIZE, &limit);
                               SEXP pair = c.call();
                               setrlimit(RLIMIT_FSIZE, &saved);
                               return pair;
                           }});
    expectiofailures(limited, target, EFBIG);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, was);
    expectnoleaks();
}

/// Interrupts ///

// A user interrupt that comes while a routine works (R's SIGINT handler
// sets R_interrupts_pending): each routine takes it at its hook's first
// visit to R, 50 ms into its work (scrypt at work factor 16, 3000 hybrid
// keys to expand, a wait for a FIFO's writer), or else when its work ends,
// before any output is named or object returned (64 MiB of payload may
// take less); it stops and returns the kind "interrupt" with its output
// discarded, an existing target unchanged, its streams closed and nothing
// leaked.
TEST(HostInterrupt, PendingInterruptStopsEveryRoutine)
{
    world &s = w();
    std::string in = subdir("intr-in"), out = subdir("intr-out");
    std::string target = out + "/target", plainpath = in + "/plain", pwpath = in + "/pw";
    std::string keyfile = in + "/keys";
    bytes big = pattern(64 << 20, 11), old = "old target bytes\n";
    spit(plainpath, big);
    SEXP pw = str("pw"), wf = integer(16), no = lgl(0), yes = lgl(1);
    SEXP pair = Rf_protect(age_c_encrypt_passphrase(rawvec("x"), pw, no, wf));
    spit(pwpath, rawof(valueof(pair)));
    Rf_unprotect(1);
    std::string keys;
    std::vector<std::string> secrets(3000, s.q.secret);
    for (const std::string &k : secrets)
        keys += k + "\n";
    spit(keyfile, keys);
    SEXP bigraw = rawvec(big), small = rawvec("attack at dawn");
    SEXP input = str(plainpath), pwinput = str(pwpath), output = str(target);
    SEXP keypath = strs({keyfile}), keyflag = lgls({1});
    SEXP keystrings = strs(secrets), keyflags = lgls(std::vector<int>(secrets.size(), 0));

    // Input from a FIFO that no writer opens (a writer that comes after
    // 5 s and leaves without writing stands in for a hang, should the
    // routine not take the interrupt while it waits), and an object
    // followed by 128 MiB, which the reader reads to its end after the
    // object.
    std::string fifo = in + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string rdspath = in + "/tail.rds.age";
    {
        SEXP call = Rf_protect(
            Rf_lang3(Rf_install("serialize"), Rf_ScalarInteger(42), R_NilValue));
        SEXP ser = Rf_protect(Rf_eval(call, R_BaseEnv));
        bytes plain(reinterpret_cast<const char *>(RAW(ser)), static_cast<size_t>(XLENGTH(ser)));
        plain.resize(128 << 20, '\0');
        spit(rdspath, encrypt(plain, s.recipients, 0));
        Rf_unprotect(2);
    }
    SEXP fifopath = str(fifo), fifopaths = strs({fifo}), rdsin = str(rdspath);
    struct intrcase {
        const char *name;
        std::function<SEXP()> call;
        bool fromfifo = false;
    };
    const intrcase cases[] = {
        {"decrypt_path from a FIFO", [&] { return age_c_decrypt_path(fifopath, output, s.decider, yes); },
         true},
        {"encrypt_path from a FIFO",
         [&] { return age_c_encrypt_path(fifopath, output, s.recipients, no, yes); }, true},
        {"identity_parse from a FIFO", [&] { return age_c_identity_parse(fifopaths, keyflag); }, true},
        {"recipients_read from a FIFO", [&] { return age_c_recipients_read(fifopath); }, true},
        {"inspect from a FIFO", [&] { return age_c_inspect(fifopath); }, true},
        {"read_rds from a FIFO", streamed([&] { return age_c_read_rds(fifopath, s.decider); }), true},
        {"read_rds, 128 MiB after the object",
         streamed([&] { return age_c_read_rds(rdsin, s.decider); })},
        {"encrypt 64 MiB", [&] { return age_c_encrypt(bigraw, s.recipients, no); }},
        {"encrypt_passphrase", [&] { return age_c_encrypt_passphrase(small, pw, no, wf); }},
        {"decrypt_passphrase",
         [&] { return age_c_decrypt_passphrase(rawvec(slurp(pwpath).value_or("")), pw); }},
        {"encrypt_path 64 MiB",
         [&] { return age_c_encrypt_path(input, output, s.recipients, no, yes); }},
        {"encrypt_path_passphrase",
         [&] { return age_c_encrypt_path_passphrase(input, output, pw, no, wf, yes); }},
        {"decrypt_path_passphrase",
         [&] { return age_c_decrypt_path_passphrase(pwinput, output, pw, yes); }},
        {"identity_parse key file", [&] { return age_c_identity_parse(keypath, keyflag); }},
        {"identity_parse strings", [&] { return age_c_identity_parse(keystrings, keyflags); }},
        {"write_raw 64 MiB", [&] { return age_c_write_raw(bigraw, output, yes); }},
        {"identity_write_passphrase",
         [&] {
             return age_c_identity_write_passphrase(s.a.handle, output, str("t"), yes, pw, wf);
         }},
    };
    // The call runs as at R's prompt, under a top-level context: were the
    // interrupt taken outside the routine's hook (R takes a pending one
    // after any garbage collection), R would jump to it.
    struct toplevel {
        const std::function<SEXP()> *call;
        SEXP result;
    };
    for (const intrcase &c : cases) {
        SCOPED_TRACE(c.name);
        spit(target, old);
        pid_t late = -1;
        if (c.fromfifo && (late = fork()) == 0) {
            sleep(5);
            close(open(fifo.c_str(), O_WRONLY));
            _exit(0);
        }
        // The flag set from another thread 30 ms into the call, as R's
        // SIGINT handler sets it when the signal arrives: after the
        // routine's R allocations (no collection is due, after this one),
        // before its hook's first visit to R.
        R_gc();
        std::thread signal([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            R_interrupts_pending = 1;
        });
        toplevel run = {&c.call, R_NilValue};
        Rboolean returned = R_ToplevelExec(
            [](void *p) {
                toplevel *t = static_cast<toplevel *>(p);
                t->result = (*t->call)();
                R_PreserveObject(t->result);
            },
            &run);
        signal.join();
        EXPECT_TRUE(returned) << "R's interrupt unwound through the routine";
        EXPECT_EQ(R_interrupts_pending, 0) << "the interrupt was taken";
        R_interrupts_pending = 0;
        SEXP result = Rf_protect(run.result);
        if (returned)
            R_ReleaseObject(run.result);
        EXPECT_EQ(kindof(result), "interrupt") << messageof(result);
        EXPECT_EQ(messageof(result), "interrupted");
        Rf_unprotect(1);
        if (late > 0) {
            kill(late, SIGKILL);
            waitpid(late, nullptr, 0);
        }
        EXPECT_EQ(slurp(target), old);
        EXPECT_EQ(names(out), std::vector<std::string>{"target"});
        EXPECT_TRUE(slotsfree());
    }
    expectnoleaks();
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    setenv("R_HOME", TW_R_HOME, 0);
    char arg0[] = "R", vanilla[] = "--vanilla", silent[] = "--silent", noecho[] = "--no-echo";
    char *rargv[] = {arg0, vanilla, silent, noecho};
    Rf_initEmbeddedR(4, rargv);
    // The sanitizers' larger frames would trip R's C stack check; nothing
    // here recurses in R.
    R_CStackLimit = static_cast<uintptr_t>(-1);
    int status = RUN_ALL_TESTS();
    Rf_endEmbeddedR(0);
    printf("host faults: %s: %ld fault runs, %ld harmless; full file system: %s\n",
           status == 0 ? "passed" : "FAILED", totalruns, totalharmless, fullfs);
    // The scratch tree, kept when something failed.
    if (status == 0)
        (void)!system(("rm -rf '" + scratch() + "'").c_str());
    return status;
}
