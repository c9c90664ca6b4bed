// The payload engine with threads, batches and rounds: the same bytes as
// chunk-by-chunk sealing whatever the number of threads, the batch and round
// sizes, and where the input comes from and the output goes (memory streams
// in place, files in bulk, armor); the same refusals, releasing the same
// plaintext, wherever a failure falls; and the hook between rounds, which
// can stop the work with nothing left running.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#endif
#include <dirent.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include <cerrno>
#include <thread>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#else
#include <sys/wait.h>
#endif

#include <fstream>
#include <sstream>

#include "format_testutil.h"
#include "runtime_testutil.h"

using namespace ftest;

namespace {

const size_t C = CHUNK_SIZE;

// The payload as sealing chunk by chunk gives it.
bytes sealedref(const bytes &key, const bytes &plain)
{
    bytes out;
    size_t off = 0;
    uint64_t i = 0;
    do {
        size_t n = std::min(C, plain.size() - off);
        append(out, sealchunk(key.data(), i++, off + n == plain.size(),
                              bytes(plain.begin() + off, plain.begin() + off + n)));
        off += n;
    } while (off < plain.size());
    return out;
}

// The Base64 body the armored output record makes of bytes.
std::string armorbody(const bytes &b)
{
    std::string s(b.size() / 3 * 4 + b.size() / 48 + 8, '\0');
    uint64_t len;
    base64encode(b.data(), &s[0], b.size(), &len, 1);
    s.resize(len);
    return s;
}

enum source { FROM_MEMORY, FROM_FILE, FROM_ARMOR };
enum sink { TO_MEMORY, TO_FILE, TO_ARMOR };
const char *const sourcename[] = {"memory", "file", "armor"};
const char *const sinkname[] = {"memory", "file", "armor"};

bytes slurp(int fd)
{
    bytes out;
    uint8_t buf[65536];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    return out;
}

// plencrypt (open false) or pldecrypt over in, read from the source and
// written to the sink, with testjob()'s threads and hook. out is what
// reached the sink: payload bytes, or the armored body.
outcome payload(const bytes &in, bool open, const bytes &key, source from, sink to)
{
    static tempdir dir;
    eclear();
    bytes text;
    int32_t rfd, wfd;
    int infile = -1, outfile = -1;
    if (from == FROM_FILE) {
        std::string path = dir.path + "/in";
        writefile(path, tostr(in));
        rfd = infile = ::open(path.c_str(), O_RDONLY | O_BINARY);
    } else if (from == FROM_ARMOR) {
        text = tobytes(std::string(armorfirst) + armorbody(in) + armorlast);
        rfd = memopen_read(text.data(), text.size());
    } else {
        rfd = memopen_read(in.data(), in.size());
    }
    if (to == TO_FILE) {
        std::string path = dir.path + "/out";
        wfd = outfile = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_BINARY, 0600);
    } else {
        wfd = memopen_write();
    }
    ibuf &ib = inbuf();
    obuf &ob = outbuf();
    ibinit(&ib, rfd);
    ib.job = testjob();
    ib.capture = 0;
    if (from != FROM_ARMOR)
        ib.armor = ARMOR_PLAIN;
    ob.fd = wfd;
    ob.fill = 0;
    ob.armor = to == TO_ARMOR;
    const char *err = open ? pldecrypt(&ib, &ob, key.data()) : plencrypt(&ib, &ob, key.data());
    outcome r;
    r.err = err ? err : "";
    bflush(&ob);
    if (outfile >= 0) {
        r.out = slurp(outfile);
        close(outfile);
    } else {
        uint64_t n;
        uint8_t *p = memdata(wfd, &n);
        if (p)
            r.out.assign(p, p + n);
        memclose(wfd);
    }
    ibfree(&ib);
    wipe(&ob, sizeof ob);
    if (infile >= 0)
        close(infile);
    else
        memclose(rfd);
    return r;
}

TEST(Threads, SameBytesWhateverTheThreadsBatchesAndStreams)
{
    bytes key = key32();
    struct route {
        bool open;
        source from;
        sink to;
    };
    std::vector<route> routes;
    for (source from : {FROM_MEMORY, FROM_FILE})
        for (sink to : {TO_MEMORY, TO_FILE, TO_ARMOR})
            routes.push_back({false, from, to});
    for (source from : {FROM_MEMORY, FROM_FILE, FROM_ARMOR})
        for (sink to : {TO_MEMORY, TO_FILE})
            routes.push_back({true, from, to});
    struct config {
        uint32_t batch, round;
        std::vector<size_t> sizes;
    } configs[] = {
        // Batches of 3 chunks, rounds of 2 batches: every boundary early.
        {3, 2, {0, 1, C - 1, C, C + 1, 3 * C - 1, 3 * C, 3 * C + 1, 6 * C, 6 * C + 1, 13 * C + 7}},
        // The sizes the library runs with.
        {32, 16, {32 * C - 1, 32 * C, 32 * C + 1, 65 * C + 3}},
    };
    for (const config &c : configs) {
        for (size_t n : c.sizes) {
            bytes plain = pattern(n, (uint32_t)n);
            bytes sealed = sealedref(key, plain);
            bytes armored = tobytes(armorbody(sealed));
            for (int threads : {1, 2, 4}) {
                engineconfig ec(threads, c.batch, c.round);
                for (const route &r : routes) {
                    SCOPED_TRACE(::testing::Message()
                                 << (r.open ? "open " : "seal ") << n << " bytes, batch "
                                 << c.batch << ", " << threads << " threads, "
                                 << sourcename[r.from] << " to " << sinkname[r.to]);
                    outcome o = payload(r.open ? sealed : plain, r.open, key, r.from, r.to);
                    ASSERT_EQ(o.err, "");
                    EXPECT_TRUE(o.out == (r.open ? plain : r.to == TO_ARMOR ? armored : sealed));
                }
            }
        }
    }
}

// Failures at the start, middle and end of batches and rounds (3 chunks a
// batch, 2 batches a round): the message, and exactly the plaintext before
// the failing chunk (or the chunk opened under the other flag, too).
TEST(Threads, RefusalsReleaseTheSamePlaintextWhereverTheyFall)
{
    bytes key = key32();
    bytes plain = pattern(8 * C, 5);
    auto piece = [&](size_t i) {
        return bytes(plain.begin() + i * C, plain.begin() + (i + 1) * C);
    };
    // Chunks 0 .. n-1 of plain, with the final flag on chunk last (none
    // when last is n).
    auto chunks = [&](size_t n, size_t last) {
        bytes out;
        for (size_t i = 0; i < n; i++)
            append(out, sealchunk(key.data(), i, i == last, piece(i)));
        return out;
    };
    const std::string auth = "failed to decrypt and authenticate payload";
    const std::string nofinal = "format error: payload ends without a final chunk";
    const std::string trailing = "format error: data after the final chunk";
    struct row {
        std::string what;
        bytes in;
        std::string msg;
        size_t released;  // chunks
    };
    std::vector<row> rows;
    for (size_t k : {0, 2, 3, 5, 6, 7}) {
        bytes in = chunks(8, 7);
        in[k * SEALED_CHUNK_SIZE + 9] ^= 1;
        rows.push_back({"chunk " + std::to_string(k) + " damaged", in, auth, k});
    }
    rows.push_back({"cut after a batch", chunks(3, 3), nofinal, 3});
    rows.push_back({"cut after a round", chunks(6, 6), nofinal, 6});
    rows.push_back({"final flag on the first chunk of a batch", chunks(8, 3), trailing, 4});
    bytes empty = chunks(6, 6);
    append(empty, sealchunk(key.data(), 6, 1, {}));
    rows.push_back(
        {"empty final chunk opening a round", empty, "format error: final chunk is empty", 6});
    bytes extra = chunks(6, 5);
    extra.push_back(7);
    rows.push_back({"a byte after a full final chunk", extra, trailing, 6});
    rows.push_back({"whole", chunks(8, 7), "", 8});
    for (const row &w : rows) {
        for (int threads : {1, 4}) {
            engineconfig ec(threads, 3, 2);
            for (source from : {FROM_MEMORY, FROM_FILE}) {
                for (sink to : {TO_MEMORY, TO_FILE}) {
                    SCOPED_TRACE(::testing::Message() << w.what << ", " << threads
                                                      << " threads, " << sourcename[from]
                                                      << " to " << sinkname[to]);
                    outcome r = payload(w.in, true, key, from, to);
                    EXPECT_EQ(r.err, w.msg);
                    EXPECT_TRUE(r.out == bytes(plain.begin(), plain.begin() + w.released * C))
                        << r.out.size() << " bytes released";
                }
            }
        }
    }
}

// A write that fails wherever it falls, on the caller's thread or in the
// crew (file output is written there, ahead of the next batch's chunks):
// the engine stops with the system's reason, whichever the failing write.
TEST(Threads, FailedWritesGiveTheSystemsReason)
{
    bytes key = key32();
    bytes plain = pattern(12 * C + 5, 4);
    for (bool open : {false, true}) {
        bytes in = open ? sealedref(key, plain) : plain;
        engineconfig ec(4, 2, 2);
        int failed = 0;
        for (long n = 1; n < 100; n++) {
            SCOPED_TRACE(::testing::Message() << (open ? "opening" : "sealing") << ", write "
                                              << n << " fails");
            fault_arm(FAULT_IO, n, ENOSPC);
            outcome r = payload(in, open, key, FROM_MEMORY, TO_FILE);
            bool reached = fault_calls(FAULT_IO) >= n;
            fault_arm(FAULT_IO, 0, 0);
            if (!reached) {
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(r.out == (open ? plain : sealedref(key, plain)));
                break;
            }
            EXPECT_EQ(r.err, strerror(ENOSPC));
            failed++;
        }
        EXPECT_GT(failed, 6) << "one write per batch at least";
    }
}

#ifdef _WIN32
// Threads of this process that have not ended.
int threadsnow()
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 t;
    t.dwSize = sizeof t;
    int n = 0;
    for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t))
        n += t.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snap);
    return n;
}
#else
// Threads of this process that have not ended. A joined thread can stay
// listed for a moment as a zombie (state Z or X) until the kernel reaps it.
int threadsnow()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        char path[32 + sizeof e->d_name], stat[256] = {0};
        snprintf(path, sizeof path, "/proc/self/task/%s/stat", e->d_name);
        FILE *f = fopen(path, "r");
        size_t got = f ? fread(stat, 1, sizeof stat - 1, f) : 0;
        if (f)
            fclose(f);
        const char *paren = got ? strrchr(stat, ')') : nullptr;
        char state = paren && paren[1] == ' ' ? paren[2] : '?';
        n += state != 'Z' && state != 'X' && got;
    }
    if (d)
        closedir(d);
    return n;
}
#endif

// threadsnow(), given a moment to fall to want: a thread that pthread_join
// has returned for is still finishing its exit in the kernel, and stays
// listed until then. A worker still alive waits for jobs and stays listed.
int threadssettled(int want)
{
    int n = threadsnow();
    for (int i = 0; i < 200 && n > want; i++) {
        usleep(10000);
        n = threadsnow();
    }
    return n;
}

// threadsnow() once it stays the same for a while: the threads that were
// just joined have gone.
int threadssteady()
{
    int n = threadsnow();
    for (int i = 0; i < 100; i++) {
        usleep(20000);
        int m = threadsnow();
        if (m == n)
            break;
        n = m;
    }
    return n;
}

struct hookstate {
    int stopat = 0;  // the payload call that stops the work (0: none)
    std::vector<uint64_t> done;
    std::vector<uint64_t> totals;
    int threads = 0;  // the most threads seen during a call
    int want = 0;     // the threads expected while the hook runs (0: not counted)
};

// Follows the payload stage only; the header's calls go on.
int hook(void *arg, int32_t stage, uint64_t done, uint64_t total)
{
    hookstate *h = static_cast<hookstate *>(arg);
    if (stage != JOB_PAYLOAD)
        return 0;
    h->done.push_back(done);
    h->totals.push_back(total);
    if (h->want)
        h->threads = std::max(h->threads, threadssettled(h->want));
    return (int)h->done.size() == h->stopat;
}

// Rounds of 2 batches of 2 chunks: the hook runs after every round but the
// last, while the crew's three workers wait for the next round, and stops
// the work when it returns non-zero. The workers outlive the call, until
// crewshutdown joins them.
TEST(Threads, HookRunsBetweenRoundsAndCanStopTheWork)
{
    bytes key = key32();
    bytes plain = pattern(40 * C + 1, 8);
    bytes sealed = sealedref(key, plain);
    crewshutdown();
    const int before = threadssteady();
    for (bool open : {false, true}) {
        for (int stopat : {0, 1, 3}) {
            SCOPED_TRACE(::testing::Message() << (open ? "opening" : "sealing") << ", stop at "
                                              << stopat);
            hookstate h;
            h.stopat = stopat;
            h.want = before + 3;
            engineconfig ec(4, 2, 2, hook, &h);
            outcome r = payload(open ? sealed : plain, open, key, FROM_MEMORY, TO_MEMORY);
            EXPECT_EQ(threadssettled(before + 3), before + 3) << "the workers wait for the next call";
            EXPECT_EQ(h.threads, before + 3) << "the same workers in every round";
            std::vector<uint64_t> expect;
            for (int i = 1; i <= (stopat ? stopat : 10); i++)
                expect.push_back(4 * C * i);
            EXPECT_EQ(h.done, expect);
            EXPECT_EQ(h.totals, std::vector<uint64_t>(expect.size(), plain.size()))
                << "the plaintext's size in all";
            if (!stopat) {
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(r.out == (open ? plain : sealed));
                continue;
            }
            EXPECT_EQ(r.err, "interrupted");
            // Everything of the rounds before the stop, nothing after.
            size_t n = 4 * stopat * (open ? C : (size_t)SEALED_CHUNK_SIZE);
            EXPECT_TRUE(r.out == bytes((open ? plain : sealed).begin(),
                                       (open ? plain : sealed).begin() + n));
        }
    }
    crewshutdown();
    EXPECT_EQ(threadssettled(before), before) << "every worker joined";
}

// Runs engine(in, out) over plain input from rfd (not captured) to wfd,
// with testjob()'s threads and hook, and returns its result; flushes the
// output after a success.
template <class F> const char *runplain(int32_t rfd, int32_t wfd, F engine)
{
    ibuf &ib = inbuf();
    obuf &ob = outbuf();
    ibinit(&ib, rfd);
    ib.job = testjob();
    ib.capture = 0;
    ib.armor = ARMOR_PLAIN;
    ob.fd = wfd;
    ob.fill = 0;
    ob.armor = 0;
    const char *err = engine(&ib, &ob);
    if (!err)
        bflush(&ob);
    ibfree(&ib);
    wipe(&ob, sizeof ob);
    return err;
}

const char *decryptinto(int32_t rfd, int32_t wfd, const bytes &key)
{
    return runplain(rfd, wfd, [&](ibuf *in, obuf *out) { return pldecrypt(in, out, key.data()); });
}

// Stopped midway through a whole encryption into an output file: the
// failure names the stop, and the discarded output leaves nothing behind.
TEST(Threads, StoppedEncryptionLeavesNoOutput)
{
    tempdir dir;
    keypair k = newkey();
    bytes plain = pattern(3 << 20, 2);
    std::string input = dir.path + "/plain";
    writefile(input, tostr(plain));
    hookstate h;
    h.stopat = 2;
    engineconfig ec(2, 4, 2, hook, &h);
    outfile target;
    ASSERT_EQ(age_open_output(&target, (dir.path + "/sealed").c_str(), 0), 0);
    int infd = open(input.c_str(), O_RDONLY | O_BINARY);
    recipientset to = {k.pub, 1, nullptr, 0};
    const char *err =
        runplain(infd, target.fd, [&](ibuf *in, obuf *out) { return age_encipher(in, out, &to); });
    EXPECT_STREQ(err, "failed to encrypt: interrupted");
    age_discard_output(&target);
    close(infd);
    EXPECT_EQ(dir.files(), std::vector<std::string>{"plain"});
}

// Direct output (outputs of BULK_DIRECT_MIN or more, where the file system
// allows it) writes whole blocks and holds back the part of the last one
// until more follows. After a later chunk fails, what was held back is
// written too: the output ends after the last chunk that authenticated,
// as through the page cache, wherever in a block the output started.
TEST(Threads, DirectOutputKeepsEveryReleasedByteAfterAFailure)
{
    tempdir dir;
    bytes key = key32();
    const size_t n = BULK_DIRECT_MIN / C + 40;
    bytes plain = pattern(n * C + 1000, 9);
    bytes sealed = sealedref(key, plain);
    std::string path = dir.path + "/out";
    for (size_t head : {0, 1000, 4095}) {
        for (size_t bad : {size_t(50), n - 3}) {
            SCOPED_TRACE(::testing::Message() << head << " bytes before the payload, chunk "
                                              << bad << " damaged");
            bytes in = sealed;
            in[bad * SEALED_CHUNK_SIZE + 20] ^= 1;
            std::string before(head, 'h');
            writefile(path, before);
            int fd = ::open(path.c_str(), O_WRONLY | O_BINARY);
            ASSERT_GE(fd, 0);
            lseek(fd, 0, SEEK_END);
            engineconfig ec(2, 32, 16);
            int32_t rfd = memopen_read(in.data(), in.size());
            EXPECT_STREQ(decryptinto(rfd, fd, key), "failed to decrypt and authenticate payload");
            memclose(rfd);
            close(fd);
            std::string got = readfile(path);
            EXPECT_EQ(got.size(), head + bad * C);
            EXPECT_TRUE(got == before + tostr(bytes(plain.begin(), plain.begin() + bad * C)));
        }
    }
#ifdef O_DIRECT
    int probe = ::open(path.c_str(), O_WRONLY | O_DIRECT);
    if (probe < 0)
        printf("note: the file system under %s refused direct output\n", dir.path.c_str());
    else
        close(probe);
#else
    printf("note: no direct output on this system: the output went through the cache\n");
#endif
}

struct waitstate {
    int waits = 0;
    int threads = 0;  // the most threads seen while the engine waited
    int want = 1;     // the threads of the process before the call
};

int waithook(void *arg, int32_t stage, uint64_t, uint64_t)
{
    waitstate *w = static_cast<waitstate *>(arg);
    if (stage == JOB_WAIT) {
        w->waits++;
        w->threads = std::max(w->threads, threadssettled(w->want));
    }
    return 0;
}

// A pipe that keeps the engine waiting midway: the hook runs while it
// waits, with no worker alive (the engine reads such input on the
// caller's thread alone), and the output is what a file gives. The writer
// is a child process (on Windows a thread of this one, counted).
TEST(Threads, APipeThatMakesReadsWaitRunsTheHookWithoutWorkers)
{
    bytes key = key32();
    bytes plain = pattern(10 * C + 7, 6);
    bytes sealed = sealedref(key, plain);
    size_t half = sealed.size() / 2;
    int p[2];
#ifdef _WIN32
    ASSERT_EQ(_pipe(p, 4096, _O_BINARY), 0);
    std::thread writer([&] {
        (void)!write(p[1], sealed.data(), half);
        Sleep(300);
        (void)!write(p[1], sealed.data() + half, sealed.size() - half);
        close(p[1]);
    });
#else
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        (void)!write(p[1], sealed.data(), half);
        usleep(300000);
        (void)!write(p[1], sealed.data() + half, sealed.size() - half);
        _exit(0);
    }
    close(p[1]);
#endif
    waitstate w;
    // The writer's thread on Windows; an emulator may run threads of its own.
    w.want = threadsnow();
    engineconfig ec(4, 2, 2, waithook, &w);
    int32_t wfd = memopen_write();
    const char *err = decryptinto(p[0], wfd, key);
    EXPECT_EQ(err, nullptr) << err;
    uint64_t len;
    uint8_t *out = memdata(wfd, &len);
    EXPECT_TRUE(out && bytes(out, out + len) == plain);
    EXPECT_GT(w.waits, 0);
    EXPECT_EQ(w.threads, w.want);
    memclose(wfd);
    close(p[0]);
#ifdef _WIN32
    writer.join();
#else
    waitpid(pid, nullptr, 0);
#endif
}

}  // namespace
