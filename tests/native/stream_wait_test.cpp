// Sources that make reads wait: a FIFO opened by sys_open_read (which never
// waits for a writer) is read once a writer has written or left; on
// Windows anonymous and named pipes, read once their writer has written or
// closed; while a read waits, the job's hook runs every slice and can stop
// the wait; a regular file never waits. The buffer records keep the
// system's error of a failed read or write of their descriptor.
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <signal.h>
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "runtime_testutil.h"
#include "stream/stream.h"
#include "stream_testutil.h"

using streamtest::newobuf;

namespace {

// Counts the hook's calls by stage; stops the work at call stopat (0:
// never).
struct waithook {
    int calls = 0;
    int waits = 0;
    int stopat = 0;
};

int hook(void *arg, int32_t stage, uint64_t, uint64_t)
{
    waithook *h = static_cast<waithook *>(arg);
    h->calls++;
    h->waits += stage == JOB_WAIT;
    return h->calls == h->stopat;
}

#ifdef _WIN32
// The writing end h of a pipe on a thread of its own: when named (h is
// the server's end), it waits for the reader to connect; then after
// delay_ms it writes text (if any), keeps h open for hold_ms or until the
// record ends, and closes it.
struct pipewriter {
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread t;
    pipewriter(HANDLE h, bool named, int delay_ms, std::string text, int hold_ms)
    {
        HANDLE quit = stop;
        t = std::thread([=] {
            if (named)
                ConnectNamedPipe(h, nullptr);
            if (WaitForSingleObject(quit, delay_ms) == WAIT_TIMEOUT) {
                DWORD put;
                if (!text.empty())
                    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
                WaitForSingleObject(quit, hold_ms);
            }
            CloseHandle(h);
        });
    }
    ~pipewriter()
    {
        SetEvent(stop);
        t.join();
        CloseHandle(stop);
    }
};

// An anonymous pipe: the reading end as a descriptor, the writing end in
// *w.
int anonymouspipe(HANDLE *w)
{
    HANDLE r;
    if (!CreatePipe(&r, w, nullptr, 0))
        return -1;
    return _open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY | _O_BINARY);
}

// A fresh named pipe's server end, outbound, and its name.
HANDLE namedpipe(std::string *name)
{
    static int serial;
    *name = "\\\\.\\pipe\\tarnwell-wait-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(serial++);
    return CreateNamedPipeA(name->c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                            4096, 4096, 0, nullptr);
}
#else
// A child process that opens path for writing after delay_ms (0: at once),
// writes text (if any), waits hold_ms with it open, and exits.
pid_t writer(const std::string &path, int delay_ms, const std::string &text, int hold_ms)
{
    pid_t pid = fork();
    if (pid == 0) {
        usleep(delay_ms * 1000);
        int fd = open(path.c_str(), O_WRONLY);
        if (fd >= 0 && !text.empty())
            (void)!write(fd, text.data(), text.size());
        usleep(hold_ms * 1000);
        _exit(0);
    }
    return pid;
}

void reap(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}
#endif

// Everything an ibuf over fd delivers, with a hook: the bytes, or "<failed>".
std::string readall(int fd, const jobctl *job)
{
    streamtest::ibhandle h(fd);
    h.ib->armor = ARMOR_PLAIN;
    h.ib->capture = 0;
    h.ib->job = job;
    std::string out;
    char buf[100];
    for (;;) {
        int64_t n = bread(h.ib.get(), buf, sizeof buf);
        if (n < 0)
            return "<failed>";
        if (n == 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// What the hook saw of a read stopped at call stopat (0: not stopped):
// while it waited, it ran every slice, and the failure is the stop, not
// one of the source.
void expectstop(const waithook &h, int stopat)
{
    if (stopat) {
        EXPECT_EQ(h.calls, stopat);
        EXPECT_EQ(h.waits, stopat);
        EXPECT_STREQ(ebuf, job_interrupted);
    } else {
        EXPECT_EQ(ebuf[0], 0);
    }
}

// What a writer does, and what a read through an ibuf with the hook then
// gets: the writer comes (or writes) after delay_ms, writes text, holds its
// end open for hold_ms and leaves.
struct writerrow {
    const char *name;
    int delay_ms;  // -1: no writer at all
    std::string text;
    int hold_ms;
    int stopat;  // the hook stops the read at this call
    std::string want;
};

std::vector<writerrow> writerrows()
{
    return {
        {"a writer that is there at once", 0, "abc", 0, 0, "abc"},
        {"a writer that comes late", 150, "late bytes", 0, 0, "late bytes"},
        {"a writer that leaves without writing", 100, "", 0, 0, ""},
        {"a writer that writes, then stays silent", 0, "some", 5000, 8, "<failed>"},
        {"a writer that stays silent", 0, "", 5000, 8, "<failed>"},
    };
}

TEST(Wait, FifoWritersEarlyLateSilentAndAbsent)
{
#ifdef _WIN32
    GTEST_SKIP() << POSIX_ONLY "FIFOs (Windows: PipeWritersEarlyLateSilentAndGone)";
#else
    tempdir dir;
    std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<writerrow> rows = writerrows();
    rows.push_back({"no writer", -1, "", 0, 8, "<failed>"});
    for (const writerrow &r : rows) {
        SCOPED_TRACE(r.name);
        pid_t pid = r.delay_ms >= 0 ? writer(fifo, r.delay_ms, r.text, r.hold_ms) : -1;
        int fd = sys_open_read(fifo.c_str());
        ASSERT_GE(fd, 0) << strerror(errno);
        waithook h;
        h.stopat = r.stopat;
        jobctl job = {1, hook, &h};
        eclear();
        EXPECT_EQ(readall(fd, &job), r.want);
        expectstop(h, r.stopat);
        close(fd);
        if (pid > 0)
            reap(pid);
    }
#endif
}

// Windows: the writing end of an anonymous pipe, or the server of a named
// pipe that sys_open_read opened, writes at once or late, closes without
// writing, or stays silent until the hook stops the read; a named pipe
// without a server is refused at once, never waited for.
TEST(Wait, PipeWritersEarlyLateSilentAndGone)
{
#ifndef _WIN32
    GTEST_SKIP() << WINDOWS_ONLY "anonymous and named pipes (POSIX: FifoWritersEarlyLateSilentAndAbsent)";
#else
    for (bool named : {false, true}) {
        for (const writerrow &r : writerrows()) {
            SCOPED_TRACE(std::string(named ? "named pipe: " : "anonymous pipe: ") + r.name);
            HANDLE w;
            int fd;
            std::string name;
            if (named) {
                w = namedpipe(&name);
                ASSERT_NE(w, INVALID_HANDLE_VALUE);
                fd = sys_open_read(name.c_str());
            } else {
                fd = anonymouspipe(&w);
            }
            ASSERT_GE(fd, 0) << strerror(errno);
            waithook h;
            h.stopat = r.stopat;
            jobctl job = {1, hook, &h};
            eclear();
            {
                pipewriter pw(w, named, r.delay_ms, r.text, r.hold_ms);
                EXPECT_EQ(readall(fd, &job), r.want);
            }
            expectstop(h, r.stopat);
            close(fd);
        }
    }
    errno = 0;
    EXPECT_EQ(sys_open_read("\\\\.\\pipe\\tarnwell-no-such-pipe"), -1);
    EXPECT_EQ(errno, ENOENT);
#endif
}

TEST(Wait, AgereadwaitStopsWithTheHookAndReadsFilesAtOnce)
{
    tempdir dir;
    std::string file = dir.path + "/file";
    writefile(file, "key file text");
    waithook h;
    h.stopat = 3;
    jobctl job = {1, hook, &h};
#ifdef _WIN32
    // A pipe whose writer stays silent.
    HANDLE w;
    int fd = anonymouspipe(&w);
#else
    std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int fd = sys_open_read(fifo.c_str());
#endif
    ASSERT_GE(fd, 0);
    char buf[64];
    eclear();
    errno = 0;
    EXPECT_EQ(agereadwait(fd, buf, sizeof buf, &job), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_STREQ(ebuf, job_interrupted);
    EXPECT_EQ(h.waits, 3);
    close(fd);
#ifdef _WIN32
    CloseHandle(w);
#endif

    h = waithook();
    fd = sys_open_read(file.c_str());
    EXPECT_EQ(agereadwait(fd, buf, sizeof buf, &job), 13);
    EXPECT_EQ(std::string(buf, 13), "key file text");
    EXPECT_EQ(h.calls, 0);
    close(fd);
    // Regular files are read without waits through the record too.
    fd = sys_open_read(file.c_str());
    EXPECT_EQ(readall(fd, &job), "key file text");
    EXPECT_EQ(h.calls, 0);
    close(fd);
}

// The records keep the errno of their descriptor's failure, so that the
// owner can name the file that failed rather than the data.
TEST(Wait, RecordsKeepTheirDescriptorsError)
{
    tempdir dir;
#ifndef _WIN32
    // Windows opens no directory as a descriptor.
    int dfd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    {
        streamtest::ibhandle in(dfd);
        char buf[16];
        EXPECT_EQ(bread(in.ib.get(), buf, sizeof buf), -1);
        EXPECT_EQ(in.ib->syserr, EISDIR);
    }
    close(dfd);
#endif

    // A descriptor open for reading only refuses writes (EBADF), in plain
    // and armored mode, through the buffer, past it and in bulk.
    std::string path = dir.path + "/file";
    writefile(path, "");
    int rfd = open(path.c_str(), O_RDONLY | O_BINARY);
    for (int armor : {0, 1}) {
        std::unique_ptr<obuf> ob = newobuf(rfd, armor);
        ob->syserr = 0;
        std::string big(20000, 'x');
        EXPECT_EQ(bwrite(ob.get(), big.data(), big.size()), -1);
        EXPECT_EQ(ob->syserr, EBADF);
    }
    std::unique_ptr<obuf> ob = newobuf(rfd, 1);
    ob->syserr = 0;
    EXPECT_EQ(bpass(ob.get(), armorfirst, 35), -1);
    EXPECT_EQ(ob->syserr, EBADF);
    ob = newobuf(rfd, 0);
    ob->syserr = 0;
    bulkout bo;
    ASSERT_EQ(bulkopen(&bo, ob.get(), 0), 0);
    std::vector<uint8_t> area(2 * BULK_ALIGN + 100);
    EXPECT_EQ(bulkwrite(&bo, area.data() + BULK_ALIGN, 100), -1);
    bulkclose(&bo, 0);
    EXPECT_EQ(ob->syserr, EBADF);
    close(rfd);
}

}  // namespace
