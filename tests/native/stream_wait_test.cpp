// Sources that make reads wait: a FIFO opened by sys_open_read (which never
// waits for a writer) is read once a writer has written or left; while a
// read waits, the job's hook runs every slice and can stop the wait; a
// regular file never waits. The buffer records keep the system's error of
// a failed read or write of their descriptor.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(Wait, FifoWritersEarlyLateSilentAndAbsent)
{
    tempdir dir;
    std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct row {
        const char *name;
        int delay_ms;     // -1: no writer at all
        std::string text;
        int hold_ms;
        int stopat;       // the hook stops the read at this call
        std::string want;
    } rows[] = {
        {"a writer that is there at once", 0, "abc", 0, 0, "abc"},
        {"a writer that comes late", 150, "late bytes", 0, 0, "late bytes"},
        {"a writer that leaves without writing", 100, "", 0, 0, ""},
        {"a writer that writes, then stays silent", 0, "some", 5000, 8, "<failed>"},
        {"a writer that stays silent", 0, "", 5000, 8, "<failed>"},
        {"no writer", -1, "", 0, 8, "<failed>"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        pid_t pid = r.delay_ms >= 0 ? writer(fifo, r.delay_ms, r.text, r.hold_ms) : -1;
        int fd = sys_open_read(fifo.c_str());
        ASSERT_GE(fd, 0) << strerror(errno);
        waithook h;
        h.stopat = r.stopat;
        jobctl job = {1, hook, &h};
        eclear();
        EXPECT_EQ(readall(fd, &job), r.want);
        if (r.stopat) {
            // Stopped while it waited: the hook ran every slice, and the
            // failure is the stop, not one of the source.
            EXPECT_EQ(h.calls, r.stopat);
            EXPECT_EQ(h.waits, r.stopat);
            EXPECT_STREQ(ebuf, job_interrupted);
        } else {
            EXPECT_EQ(ebuf[0], 0);
        }
        close(fd);
        if (pid > 0)
            reap(pid);
    }
}

TEST(Wait, AgereadwaitStopsWithTheHookAndReadsFilesAtOnce)
{
    tempdir dir;
    std::string fifo = dir.path + "/fifo", file = dir.path + "/file";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    writefile(file, "key file text");
    waithook h;
    h.stopat = 3;
    jobctl job = {1, hook, &h};
    int fd = sys_open_read(fifo.c_str());
    ASSERT_GE(fd, 0);
    char buf[64];
    eclear();
    errno = 0;
    EXPECT_EQ(agereadwait(fd, buf, sizeof buf, &job), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_STREQ(ebuf, job_interrupted);
    EXPECT_EQ(h.waits, 3);
    close(fd);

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
    int dfd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    streamtest::ibhandle in(dfd);
    char buf[16];
    EXPECT_EQ(bread(in.ib.get(), buf, sizeof buf), -1);
    EXPECT_EQ(in.ib->syserr, EISDIR);
    close(dfd);

    // A descriptor open for reading only refuses writes (EBADF), in plain
    // and armored mode, through the buffer, past it and in bulk.
    std::string path = dir.path + "/file";
    writefile(path, "");
    int rfd = open(path.c_str(), O_RDONLY);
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
