// Output files: unnamed until committed, then linked or renamed into
// place; the target checks at open and at commit; both branches (unnamed
// files, and the named temporary file where they are refused); modes; what
// a kill at the rename leaves, and the sweep that removes it.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "runtime_testutil.h"

namespace {

// Runs the test body once per branch, the switch reset afterwards.
class Output : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        if (!TW_HAVE_O_TMPFILE && GetParam() == 0)
            GTEST_SKIP() << "no unnamed files (O_TMPFILE) in this build: every output is a "
                            "named temporary file, tested as NamedFallback";
        output_unnamed_refused = GetParam();
    }
    void TearDown() override { output_unnamed_refused = 0; }
};

std::string named_or_unnamed(const ::testing::TestParamInfo<int> &info)
{
    return info.param ? "NamedFallback" : "Unnamed";
}

// What lstat says a path is: "absent", "file", "link", "dir", "fifo",
// "chardev" or "other".
std::string kindof(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "absent";
    if (S_ISREG(st.st_mode))
        return "file";
    if (S_ISLNK(st.st_mode))
        return "link";
    if (S_ISDIR(st.st_mode))
        return "dir";
    if (S_ISFIFO(st.st_mode))
        return "fifo";
    if (S_ISCHR(st.st_mode))
        return "chardev";
    return "other";
}

std::string linktext(const std::string &path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, n);
}

// Target states and how to make them in dir; false when this process
// cannot (a device node needs root).
struct state {
    const char *name;
    std::function<bool(const std::string &dir, const std::string &target)> make;
    const char *kind;         // what lstat sees
    const char *replacing;    // the refusal with replace set, or null
};

const std::vector<state> &states()
{
    static const std::vector<state> list = {
        {"absent", [](const std::string &, const std::string &) { return true; }, "absent",
         nullptr},
        {"regular file",
         [](const std::string &, const std::string &t) {
             writefile(t, "old");
             return true;
         },
         "file", nullptr},
        {"symbolic link to a file",
         [](const std::string &d, const std::string &t) {
             writefile(d + "/pointee", "pointee");
             return symlink("pointee", t.c_str()) == 0;
         },
         "link", "output is a symbolic link"},
        {"dangling symbolic link",
         [](const std::string &, const std::string &t) {
             return symlink("nowhere", t.c_str()) == 0;
         },
         "link", "output is a symbolic link"},
        {"directory",
         [](const std::string &, const std::string &t) { return mkdir(t.c_str(), 0700) == 0; },
         "dir", "output is not a regular file"},
        {"FIFO",
         [](const std::string &, const std::string &t) { return mkfifo(t.c_str(), 0600) == 0; },
         "fifo", "output is not a regular file"},
        {"device node",
         [](const std::string &, const std::string &t) {
             return mknod(t.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
         },
         "chardev", "output is not a regular file"},
    };
    return list;
}

// Writes text through an open output and commits it.
int writeandcommit(outfile *out, const std::string &text)
{
    EXPECT_EQ(write(out->fd, text.data(), text.size()), (ssize_t)text.size());
    return age_commit_output(out);
}

}  // namespace

TEST_P(Output, TargetStatesAtOpen)
{
    for (const state &st : states()) {
        for (int replace : {0, 1}) {
            SCOPED_TRACE(std::string(st.name) + (replace ? ", replacing" : ", not replacing"));
            tempdir dir;
            std::string target = dir.path + "/target";
            if (!st.make(dir.path, target)) {
                ASSERT_EQ(std::string(st.name), "device node") << strerror(errno);
                continue;  // mknod needs privileges
            }
            std::vector<std::string> before = dir.files();
            bool absent = std::string(st.kind) == "absent";
            const char *refusal = absent ? nullptr
                                  : !replace ? "output already exists"
                                  : st.replacing;
            // The check alone says what the open says.
            EXPECT_EQ(age_check_output(target.c_str(), replace), refusal ? -1 : 0);
            EXPECT_STREQ(ebuf, refusal ? refusal : "");
            outfile out;
            int status = age_open_output(&out, target.c_str(), replace);
            if (refusal) {
                EXPECT_EQ(status, -1);
                EXPECT_STREQ(ebuf, refusal);
                EXPECT_EQ(kindof(target), st.kind);
                EXPECT_EQ(dir.files(), before);
                continue;
            }
            ASSERT_EQ(status, 0) << eget();
            EXPECT_EQ(out.named, GetParam());
            ASSERT_EQ(writeandcommit(&out, "new"), 0) << eget();
            EXPECT_EQ(readfile(target), "new");
            struct stat sb;
            ASSERT_EQ(lstat(target.c_str(), &sb), 0);
            EXPECT_TRUE(S_ISREG(sb.st_mode));
            EXPECT_EQ(sb.st_mode & 0777, 0600u);
            EXPECT_EQ(sb.st_nlink, 1u);
            EXPECT_EQ(dir.files(), std::vector<std::string>{"target"});
        }
    }
}

// Until the commit an unnamed output has no name at all; the named one has
// its temporary name beside the target. A discarded output leaves nothing.
TEST_P(Output, NothingNamedBeforeCommitAndNothingLeftAfterDiscard)
{
    tempdir dir;
    std::string target = dir.path + "/target";
    outfile out;
    ASSERT_EQ(age_open_output(&out, target.c_str(), 0), 0);
    ASSERT_EQ(write(out.fd, "partial", 7), 7);
    std::vector<std::string> names = dir.files();
    if (GetParam()) {
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].rfind("target.age-", 0), 0u) << names[0];
        EXPECT_EQ(names[0].size(), 6u + 21u);
    } else {
        EXPECT_TRUE(names.empty());
        std::string proc = "/proc/self/fd/" + std::to_string(out.fd);
        EXPECT_NE(linktext(proc).find("(deleted)"), std::string::npos) << linktext(proc);
    }
    age_discard_output(&out);
    EXPECT_EQ(out.fd, -1);
    EXPECT_TRUE(dir.files().empty());
}

// The target is checked again at the commit: what appeared or changed
// since the open is refused and left as it is, and nothing of the output
// remains.
TEST_P(Output, TargetCheckedAgainAtCommit)
{
    struct race {
        const char *name;
        int replace;
        bool existsatopen;
        std::function<void(const std::string &dir, const std::string &target)> change;
        const char *refusal;
        const char *kind;
    };
    std::vector<race> races = {
        {"a file appears", 0, false,
         [](const std::string &, const std::string &t) { writefile(t, "theirs"); },
         "output already exists", "file"},
        {"a dangling link appears", 0, false,
         [](const std::string &, const std::string &t) { ASSERT_EQ(symlink("x", t.c_str()), 0); },
         "output already exists", "link"},
        {"the file becomes a link", 1, true,
         [](const std::string &d, const std::string &t) {
             writefile(d + "/pointee", "pointee");
             unlink(t.c_str());
             ASSERT_EQ(symlink("pointee", t.c_str()), 0);
         },
         "output is a symbolic link", "link"},
        {"a directory appears", 1, false,
         [](const std::string &, const std::string &t) { ASSERT_EQ(mkdir(t.c_str(), 0700), 0); },
         "output is not a regular file", "dir"},
    };
    for (const race &r : races) {
        SCOPED_TRACE(r.name);
        tempdir dir;
        std::string target = dir.path + "/target";
        if (r.existsatopen)
            writefile(target, "old");
        outfile out;
        ASSERT_EQ(age_open_output(&out, target.c_str(), r.replace), 0) << eget();
        r.change(dir.path, target);
        std::vector<std::string> before;
        for (const std::string &name : dir.files())
            if (name.rfind("target.age-", 0) != 0)
                before.push_back(name);
        EXPECT_EQ(writeandcommit(&out, "new"), -1);
        EXPECT_STREQ(ebuf, r.refusal);
        EXPECT_EQ(out.fd, -1);
        EXPECT_EQ(kindof(target), r.kind);
        EXPECT_EQ(dir.files(), before);
        if (std::string(r.kind) == "link" && r.replace) {
            EXPECT_EQ(readfile(dir.path + "/pointee"), "pointee");
        }
        if (std::string(r.kind) == "file") {
            EXPECT_EQ(readfile(target), "theirs");
        }
    }
}

TEST_P(Output, ReplacesARegularFileAndRefusesAMissingDirectory)
{
    tempdir dir;
    std::string target = dir.path + "/target";
    writefile(target, "old");
    outfile out;
    ASSERT_EQ(age_open_output(&out, target.c_str(), 1), 0);
    EXPECT_EQ(readfile(target), "old");  // untouched until the commit
    ASSERT_EQ(writeandcommit(&out, "new"), 0) << eget();
    EXPECT_EQ(readfile(target), "new");
    EXPECT_EQ(dir.files(), std::vector<std::string>{"target"});

    std::string nodir = dir.path + "/missing/target";
    errno = 0;
    EXPECT_EQ(age_open_output(&out, nodir.c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ebuf[0], 0);
    errno = 0;
    EXPECT_EQ(age_check_output(nodir.c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(age_check_output((target + "/x").c_str(), 0), -1);
    EXPECT_EQ(errno, ENOTDIR);
}

// Private outputs are 0600; shared ones get what a file created with 0666
// gets under the umask, and only when named: while written they are 0600.
TEST_P(Output, SharedOutputsFollowTheUmask)
{
    mode_t saved = umask(022);
    for (mode_t mask : {022, 077, 002}) {
        umask(mask);
        for (int shared : {OUTPUT_PRIVATE, OUTPUT_SHARED}) {
            SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask << ", "
                                              << (shared ? "shared" : "private"));
            tempdir dir;
            std::string target = dir.path + "/target";
            outfile out;
            ASSERT_EQ(age_open_output(&out, target.c_str(), 0, shared), 0);
            struct stat st;
            ASSERT_EQ(fstat(out.fd, &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            ASSERT_EQ(writeandcommit(&out, "new"), 0) << eget();
            ASSERT_EQ(lstat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, shared ? 0666u & ~mask : 0600u);
        }
    }
    umask(saved);
}

// A process killed between the link under the temporary name and the
// rename (SIGKILL, delivered by the test hook in a child), or with the
// named temporary file at any time before the rename, leaves the output
// under its temporary name, mode 0600; the next output to the same target
// removes it.
TEST_P(Output, KilledBeforeTheRenameLeavesWhatTheNextOutputRemoves)
{
    tempdir dir;
    std::string target = dir.path + "/target";
    writefile(target, "old");
    pid_t pid = fork();
    if (pid == 0) {
        outfile out;
        if (age_open_output(&out, target.c_str(), 1) == 0 && write(out.fd, "secret", 6) == 6) {
            if (out.named)
                raise(SIGKILL);
            output_rename_hook = [] { raise(SIGKILL); };
            age_commit_output(&out);
        }
        _exit(0);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::vector<std::string> names = dir.files();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(readfile(target), "old");
    std::string left = dir.path + "/" + names[1];
    EXPECT_EQ(names[1].rfind("target.age-", 0), 0u) << names[1];
    EXPECT_EQ(readfile(left), "secret");
    struct stat st;
    ASSERT_EQ(lstat(left.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    outfile out;
    ASSERT_EQ(age_open_output(&out, target.c_str(), 1), 0);
    EXPECT_EQ(readfile(left), "<missing>");
    ASSERT_EQ(writeandcommit(&out, "new"), 0);
    EXPECT_EQ(dir.files(), std::vector<std::string>{"target"});
    EXPECT_EQ(readfile(target), "new");
}

INSTANTIATE_TEST_SUITE_P(Branches, Output, ::testing::Values(0, 1), named_or_unnamed);

// What the sweep of leftovers takes when an output to "target" opens: only
// regular files named "target.age-" + 16 lower-case hex digits, mode 0600,
// this user's, with one link, and not locked by a living writer.
TEST(OutputLeftovers, OnlyOurUnlockedLeftoversAreRemoved)
{
    const std::string hex = "0123456789abcdef";
    struct leftover {
        const char *what;
        std::string name;
        std::function<bool(const std::string &path)> make;
        bool removed;
    };
    auto file = [](mode_t mode) {
        return [mode](const std::string &p) {
            writefile(p, "plaintext");
            return chmod(p.c_str(), mode) == 0;
        };
    };
    std::vector<int> held;  // descriptors holding locks until the end
    std::vector<leftover> rows = {
        {"ours", "target.age-" + hex, file(0600), true},
        {"ours, another name", "target.age-fedcba9876543210", file(0600), true},
        {"upper-case digits", "target.age-0123456789ABCDEF", file(0600), false},
        {"15 digits", "target.age-" + hex.substr(1), file(0600), false},
        {"17 digits", "target.age-" + hex + "0", file(0600), false},
        {"another target's", "targets.age-" + hex, file(0600), false},
        {"a name ending in the target's", "xtarget.age-" + hex, file(0600), false},
        {"mode 0644", "target.age-1123456789abcdef", file(0644), false},
        {"mode 0400", "target.age-2123456789abcdef", file(0400), false},
        {"a symbolic link to a file of ours",
         "target.age-3123456789abcdef",
         [&](const std::string &p) {
             std::string pointee = p.substr(0, p.rfind('/')) + "/pointee";
             writefile(pointee, "x");
             chmod(pointee.c_str(), 0600);
             return symlink("pointee", p.c_str()) == 0;
         },
         false},
        {"a directory", "target.age-4123456789abcdef",
         [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0; }, false},
        {"a FIFO", "target.age-5123456789abcdef",
         [](const std::string &p) { return mkfifo(p.c_str(), 0600) == 0; }, false},
        {"a file with a second link", "target.age-6123456789abcdef",
         [](const std::string &p) {
             writefile(p, "x");
             chmod(p.c_str(), 0600);
             return link(p.c_str(), (p + "-link").c_str()) == 0;
         },
         false},
        {"locked by a living writer", "target.age-7123456789abcdef",
         [&](const std::string &p) {
             writefile(p, "x");
             chmod(p.c_str(), 0600);
             int fd = open(p.c_str(), O_RDONLY);
             held.push_back(fd);
             return fd >= 0 && flock(fd, LOCK_EX) == 0;
         },
         false},
    };
    if (geteuid() == 0)
        rows.push_back({"another user's", "target.age-8123456789abcdef",
                        [](const std::string &p) {
                            writefile(p, "x");
                            return chmod(p.c_str(), 0600) == 0 && chown(p.c_str(), 65534, 65534) == 0;
                        },
                        false});
    tempdir dir;
    std::vector<std::string> kept;
    for (const leftover &l : rows) {
        ASSERT_TRUE(l.make(dir.path + "/" + l.name)) << l.what;
    }
    std::vector<std::string> before = dir.files();
    for (const std::string &n : before) {
        bool removed = false;
        for (const leftover &l : rows)
            removed |= l.removed && l.name == n;
        if (!removed)
            kept.push_back(n);
    }
    outfile out;
    ASSERT_EQ(age_open_output(&out, (dir.path + "/target").c_str(), 0), 0);
    age_discard_output(&out);
    EXPECT_EQ(dir.files(), kept);
    for (int fd : held)
        close(fd);
}

// Two outputs to one target at once, on a file system without unnamed
// files: the second one's sweep leaves the first one's temporary file,
// which is locked, and both commit.
TEST(OutputLeftovers, ALivingWritersFileStays)
{
    output_unnamed_refused = 1;
    tempdir dir;
    std::string target = dir.path + "/target";
    outfile first, second;
    ASSERT_EQ(age_open_output(&first, target.c_str(), 1), 0);
    ASSERT_EQ(write(first.fd, "first", 5), 5);
    ASSERT_EQ(age_open_output(&second, target.c_str(), 1), 0);
    EXPECT_EQ(dir.files().size(), 2u);
    EXPECT_EQ(writeandcommit(&first, ""), 0) << eget();
    EXPECT_EQ(readfile(target), "first");
    EXPECT_EQ(writeandcommit(&second, "second"), 0) << eget();
    EXPECT_EQ(readfile(target), "second");
    EXPECT_EQ(dir.files(), std::vector<std::string>{"target"});
    output_unnamed_refused = 0;
}

// A file system that refuses unnamed files sends the output to the named
// temporary file; any other failure of the open is final.
TEST(OutputFallback, TakenOnlyWhereUnnamedFilesAreRefused)
{
    if (!TW_HAVE_O_TMPFILE)
        GTEST_SKIP() << "no unnamed files (O_TMPFILE) in this build: nothing to fall back from";
    struct refusal {
        int err;
        int opens;  // 0: the open fails; 1: the named file is used
    };
    for (refusal r : {refusal{EOPNOTSUPP, 1}, refusal{EISDIR, 1}, refusal{EINVAL, 1},
                      refusal{EIO, 0}, refusal{ENOSPC, 0}, refusal{EACCES, 0}}) {
        SCOPED_TRACE(strerror(r.err));
        tempdir dir;
        std::string target = dir.path + "/target";
        outfile out;
        fault_arm(FAULT_IO, 1, r.err);  // the first descriptor call: O_TMPFILE
        int status = age_open_output(&out, target.c_str(), 0);
        fault_arm(FAULT_IO, 0, 0);
        if (!r.opens) {
            EXPECT_EQ(status, -1);
            EXPECT_EQ(errno, r.err);
            EXPECT_TRUE(dir.files().empty());
            continue;
        }
        ASSERT_EQ(status, 0);
        EXPECT_EQ(out.named, 1);
        ASSERT_EQ(writeandcommit(&out, "new"), 0) << eget();
        EXPECT_EQ(readfile(target), "new");
        EXPECT_EQ(dir.files(), std::vector<std::string>{"target"});
    }
}
