// Output files: unnamed until committed (on Windows: a temporary name no
// one else can open, removed by the system with its last handle), then
// linked or renamed into place; the target checks at open and at commit;
// both branches (unnamed files, and the named temporary file where they
// are refused); modes (on Windows access rights); what a kill before the
// commit or at the rename leaves, and the sweep that removes it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <signal.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "runtime_testutil.h"

namespace {

// Runs the test body once per branch, the switch reset afterwards.
class Output : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        if (!OUTPUT_UNNAMED_BRANCH && GetParam() == 0)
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

#ifdef _WIN32
// A UTF-8 path as the system's wide path, in the \\?\ form for any length.
std::wstring widen(const std::string &path)
{
    std::wstring w(path.size() + 1, L'\0'), out;
    w.resize(MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &w[0], (int)w.size()) - 1);
    for (wchar_t c : w) {
        c = c == L'/' ? L'\\' : c;
        if (c != L'\\' || out.empty() || out.back() != L'\\')
            out += c;
    }
    return L"\\\\?\\" + out;
}

// What the file attributes say a path is: "absent", "file", "link" (a
// reparse point) or "dir".
std::string kindof(const std::string &path)
{
    DWORD a = GetFileAttributesW(widen(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES)
        return "absent";
    if (a & FILE_ATTRIBUTE_REPARSE_POINT)
        return "link";
    return a & FILE_ATTRIBUTE_DIRECTORY ? "dir" : "file";
}

// A symbolic link; false when this process may not make one (it needs a
// privilege or developer mode; wine reports success without making one).
bool makesymlink(const char *to, const std::string &at, bool dir = false)
{
    std::wstring wto(to, to + strlen(to));
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (dir ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    return CreateSymbolicLinkW(widen(at).c_str(), wto.c_str(), flags) && kindof(at) == "link";
}
#else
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

bool makesymlink(const char *to, const std::string &at, bool = false)
{
    return symlink(to, at.c_str()) == 0;
}

std::string linktext(const std::string &path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, n);
}
#endif

// Target states and how to make them in dir; false when this process
// cannot (a device node or, on Windows, a symbolic link needs privileges).
struct state {
    const char *name;
    std::function<bool(const std::string &dir, const std::string &target)> make;
    const char *kind;         // what kindof sees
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
             return makesymlink("pointee", t);
         },
         "link", "output is a symbolic link"},
        {"dangling symbolic link",
         [](const std::string &, const std::string &t) { return makesymlink("nowhere", t); },
         "link", "output is a symbolic link"},
        {"directory",
         [](const std::string &, const std::string &t) { return mkdir(t.c_str(), 0700) == 0; },
         "dir", "output is not a regular file"},
#ifdef _WIN32
        {"symbolic link to a directory",
         [](const std::string &d, const std::string &t) {
             mkdir((d + "/pointee").c_str(), 0700);
             return makesymlink("pointee", t, true);
         },
         "link", "output is a symbolic link"},
#else
        {"FIFO",
         [](const std::string &, const std::string &t) { return mkfifo(t.c_str(), 0600) == 0; },
         "fifo", "output is not a regular file"},
        {"device node",
         [](const std::string &, const std::string &t) {
             return mknod(t.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
         },
         "chardev", "output is not a regular file"},
#endif
    };
    return list;
}

// The states that need privileges this process may lack.
bool needsprivilege(const std::string &name)
{
#ifdef _WIN32
    return name.find("symbolic link") != std::string::npos;
#else
    return name == "device node";
#endif
}

// Whether this process may make symbolic links.
bool canlink()
{
    tempdir dir;
    return makesymlink("x", dir.path + "/probe");
}

// Writes text through an open output and commits it.
int writeandcommit(outfile *out, const std::string &text)
{
    EXPECT_EQ(write(out->fd, text.data(), text.size()), (ssize_t)text.size());
    return age_commit_output(out);
}

#ifdef _WIN32
// Windows has no fork: the kill tests start this program again, with
// TW_KILL_TARGET set, as a child that runs killchild() before main (so
// that none of its tests run). It opens an output to the target and
// writes "secret"; then, with TW_KILL_AT=rename, it commits, replacing,
// and ends itself (exit code 9) between clearing the disposition and the
// rename, or at once when the output is named (TW_KILL_NAMED set: the
// branch without the disposition); otherwise it says "ready" on its
// standard output and waits to be killed.
int killchild()
{
    const char *target = getenv("TW_KILL_TARGET");
    if (!target)
        return 0;
    const char *at = getenv("TW_KILL_AT");
    bool atrename = at && strcmp(at, "rename") == 0;
    output_unnamed_refused = getenv("TW_KILL_NAMED") != nullptr;
    outfile out;
    if (age_open_output(&out, target, atrename) < 0 || write(out.fd, "secret", 6) != 6)
        ExitProcess(1);
    if (atrename) {
        if (out.named)
            TerminateProcess(GetCurrentProcess(), 9);
        output_rename_hook = [] { TerminateProcess(GetCurrentProcess(), 9); };
        age_commit_output(&out);
        ExitProcess(0);
    }
    fputs("ready\n", stdout);
    fflush(stdout);
    Sleep(INFINITE);
    return 0;
}
const int killchildmode = killchild();

// Starts the child above with the variables given (set for it alone);
// with ready set, waits until it says so. Returns its process handle, or
// null.
HANDLE startchild(const std::vector<std::pair<std::string, std::string>> &vars, bool ready)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE rd, wr;
    if (!CreatePipe(&rd, &wr, &inherit, 0))
        return nullptr;
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    for (const auto &v : vars)
        SetEnvironmentVariableA(v.first.c_str(), v.second.c_str());
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = wr;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\"";
    PROCESS_INFORMATION pi;
    BOOL made = CreateProcessW(self, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    for (const auto &v : vars)
        SetEnvironmentVariableA(v.first.c_str(), nullptr);
    CloseHandle(wr);
    if (made && ready) {
        char said[8] = {};
        DWORD got = 0;
        ReadFile(rd, said, 6, &got, nullptr);
        EXPECT_EQ(std::string(said).substr(0, 5), "ready");
    }
    CloseHandle(rd);
    if (!made)
        return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// Waits for the child's end: its exit code.
DWORD endof(HANDLE process)
{
    DWORD code = 0;
    WaitForSingleObject(process, INFINITE);
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return code;
}

// The SIDs (in string form) that the DACL of path grants access to, or
// {"<unreadable>"}.
std::vector<std::string> grantees(const std::string &path)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return {"<unreadable>"};
    std::vector<std::string> out;
    for (DWORD i = 0; dacl && i < dacl->AceCount; i++) {
        ACCESS_ALLOWED_ACE *ace;
        char *text;
        if (GetAce(dacl, i, reinterpret_cast<void **>(&ace)) &&
            ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
            ConvertSidToStringSidA(&ace->SidStart, &text)) {
            out.push_back(text);
            LocalFree(text);
        }
    }
    LocalFree(sd);
    std::sort(out.begin(), out.end());
    return out;
}

// This process's user, as a SID string.
std::string usersid()
{
    HANDLE token;
    unsigned char buf[256];
    DWORD got;
    std::string out;
    char *text;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &got) &&
            ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER *>(buf)->User.Sid, &text)) {
            out = text;
            LocalFree(text);
        }
        CloseHandle(token);
    }
    return out;
}
#endif

// A second hard link to path.
bool makehardlink(const std::string &path, const std::string &link)
{
#ifdef _WIN32
    return CreateHardLinkW(widen(link).c_str(), widen(path).c_str(), nullptr) != 0;
#else
    return ::link(path.c_str(), link.c_str()) == 0;
#endif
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
                ASSERT_TRUE(needsprivilege(st.name)) << strerror(errno);
                continue;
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
            EXPECT_EQ(kindof(target), "file");
#ifndef _WIN32
            struct stat sb;
            ASSERT_EQ(lstat(target.c_str(), &sb), 0);
            EXPECT_EQ(sb.st_mode & 0777, 0600u);
            EXPECT_EQ(sb.st_nlink, 1u);
#endif
            EXPECT_EQ(dir.files(), std::vector<std::string>{"target"});
        }
    }
}

// Until the commit an unnamed output has no name at all; the named one has
// its temporary name beside the target. On Windows both have the
// temporary name, which no other handle can open. A discarded output
// leaves nothing.
TEST_P(Output, NothingNamedBeforeCommitAndNothingLeftAfterDiscard)
{
    tempdir dir;
    std::string target = dir.path + "/target";
    outfile out;
    ASSERT_EQ(age_open_output(&out, target.c_str(), 0), 0);
    ASSERT_EQ(write(out.fd, "partial", 7), 7);
    std::vector<std::string> names = dir.files();
#ifdef _WIN32
    const bool named = true;
#else
    const bool named = GetParam();
#endif
    if (named) {
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].rfind("target.age-", 0), 0u) << names[0];
        EXPECT_EQ(names[0].size(), 6u + 21u);
#ifdef _WIN32
        EXPECT_EQ(readfile(dir.path + "/" + names[0]), "<missing>") << "opened by another handle";
#endif
    } else {
#ifndef _WIN32
        EXPECT_TRUE(names.empty());
        std::string proc = "/proc/self/fd/" + std::to_string(out.fd);
        EXPECT_NE(linktext(proc).find("(deleted)"), std::string::npos) << linktext(proc);
#endif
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
         [](const std::string &, const std::string &t) { ASSERT_TRUE(makesymlink("x", t)); },
         "output already exists", "link"},
        {"the file becomes a link", 1, true,
         [](const std::string &d, const std::string &t) {
             writefile(d + "/pointee", "pointee");
             unlink(t.c_str());
             ASSERT_TRUE(makesymlink("pointee", t));
         },
         "output is a symbolic link", "link"},
        {"a directory appears", 1, false,
         [](const std::string &, const std::string &t) { ASSERT_EQ(mkdir(t.c_str(), 0700), 0); },
         "output is not a regular file", "dir"},
    };
    for (const race &r : races) {
        SCOPED_TRACE(r.name);
        if (std::string(r.name).find("link") != std::string::npos && !canlink())
            continue;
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
#ifdef _WIN32
    GTEST_SKIP() << POSIX_ONLY "umask and mode bits (Windows: AccessRightsStandForModes)";
#else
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
#endif
}

// On Windows a private output gets a DACL of its own for its user, SYSTEM
// and the Administrators group; a shared one what the directory passes on
// to new files, as a file made here by other means gets.
TEST_P(Output, AccessRightsStandForModes)
{
#ifndef _WIN32
    GTEST_SKIP() << WINDOWS_ONLY "access rights (POSIX: SharedOutputsFollowTheUmask)";
#else
    tempdir dir;
    writefile(dir.path + "/reference", "x");
    std::vector<std::string> inherited = grantees(dir.path + "/reference");
    std::string user = usersid();
    ASSERT_FALSE(user.empty());
    for (int shared : {OUTPUT_PRIVATE, OUTPUT_SHARED}) {
        SCOPED_TRACE(shared ? "shared" : "private");
        std::string target = dir.path + (shared ? "/shared" : "/private");
        outfile out;
        ASSERT_EQ(age_open_output(&out, target.c_str(), 0, shared), 0) << eget();
        ASSERT_EQ(writeandcommit(&out, "new"), 0) << eget();
        std::vector<std::string> got = grantees(target);
        if (shared) {
            EXPECT_EQ(got, inherited);
            continue;
        }
        EXPECT_NE(std::find(got.begin(), got.end(), user), got.end());
        for (const std::string &sid : got)
            EXPECT_TRUE(sid == user || sid == "S-1-5-18" || sid == "S-1-5-32-544") << sid;
    }
#endif
}

// A process killed between the link under the temporary name and the
// rename (SIGKILL, delivered by the test hook in a child; on Windows the
// child ends itself between clearing the disposition and the rename), or
// with the named temporary file at any time before the rename, leaves the
// output under its temporary name, mode 0600; the next output to the same
// target removes it.
TEST_P(Output, KilledBeforeTheRenameLeavesWhatTheNextOutputRemoves)
{
    tempdir dir;
    std::string target = dir.path + "/target";
    writefile(target, "old");
#ifdef _WIN32
    std::vector<std::pair<std::string, std::string>> vars = {{"TW_KILL_TARGET", target},
                                                             {"TW_KILL_AT", "rename"}};
    if (GetParam())
        vars.push_back({"TW_KILL_NAMED", "1"});
    HANDLE child = startchild(vars, false);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(endof(child), 9u);
#else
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
#endif
    std::vector<std::string> names = dir.files();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(readfile(target), "old");
    std::string left = dir.path + "/" + names[1];
    EXPECT_EQ(names[1].rfind("target.age-", 0), 0u) << names[1];
#ifdef _WIN32
    // The system closes the child's handles as it ends it.
    for (int i = 0; i < 100 && readfile(left) == "<missing>"; i++)
        Sleep(20);
#endif
    EXPECT_EQ(readfile(left), "secret");
#ifndef _WIN32
    struct stat st;
    ASSERT_EQ(lstat(left.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif

    outfile out;
    ASSERT_EQ(age_open_output(&out, target.c_str(), 1), 0);
    EXPECT_EQ(readfile(left), "<missing>");
    ASSERT_EQ(writeandcommit(&out, "new"), 0);
    EXPECT_EQ(dir.files(), std::vector<std::string>{"target"});
    EXPECT_EQ(readfile(target), "new");
}

INSTANTIATE_TEST_SUITE_P(Branches, Output, ::testing::Values(0, 1), named_or_unnamed);

// What the sweep of leftovers takes when an output to "target" opens: only
// regular files named "target.age-" + 16 lower-case hex digits, mode 0600
// (on Windows any that can be removed: not read-only), this user's, with
// one link, and not locked by a living writer (on Windows held by no
// handle).
TEST(OutputLeftovers, OnlyOurUnlockedLeftoversAreRemoved)
{
#ifdef _WIN32
    const bool windows = true;
#else
    const bool windows = false;
#endif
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
    std::vector<std::function<void()>> releases;  // locks and handles held until the end
    std::vector<leftover> rows = {
        {"ours", "target.age-" + hex, file(0600), true},
        {"ours, another name", "target.age-fedcba9876543210", file(0600), true},
        {"upper-case digits", "target.age-0123456789ABCDEF", file(0600), false},
        {"15 digits", "target.age-" + hex.substr(1), file(0600), false},
        {"17 digits", "target.age-" + hex + "0", file(0600), false},
        {"another target's", "targets.age-" + hex, file(0600), false},
        {"a name ending in the target's", "xtarget.age-" + hex, file(0600), false},
        {"mode 0644", "target.age-1123456789abcdef", file(0644), windows},
        {"mode 0400 (read-only)", "target.age-2123456789abcdef", file(0400), false},
        {"a directory", "target.age-4123456789abcdef",
         [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0; }, false},
        {"a file with a second link", "target.age-6123456789abcdef",
         [](const std::string &p) {
             writefile(p, "x");
             chmod(p.c_str(), 0600);
             return makehardlink(p, p + "-link");
         },
         false},
        {"locked by a living writer", "target.age-7123456789abcdef",
         [&](const std::string &p) {
             writefile(p, "x");
             chmod(p.c_str(), 0600);
#ifdef _WIN32
             // Any handle, even one that shares everything, holds it.
             HANDLE h = CreateFileW(widen(p).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
             releases.push_back([h] { CloseHandle(h); });
             return h != INVALID_HANDLE_VALUE;
#else
             int fd = open(p.c_str(), O_RDONLY);
             releases.push_back([fd] { close(fd); });
             return fd >= 0 && flock(fd, LOCK_EX) == 0;
#endif
         },
         false},
    };
    if (canlink())
        rows.push_back({"a symbolic link to a file of ours", "target.age-3123456789abcdef",
                        [&](const std::string &p) {
                            std::string pointee = p.substr(0, p.rfind('/')) + "/pointee";
                            writefile(pointee, "x");
                            chmod(pointee.c_str(), 0600);
                            return makesymlink("pointee", p);
                        },
                        false});
#ifndef _WIN32
    rows.push_back({"a FIFO", "target.age-5123456789abcdef",
                    [](const std::string &p) { return mkfifo(p.c_str(), 0600) == 0; }, false});
    if (geteuid() == 0)
        rows.push_back({"another user's", "target.age-8123456789abcdef",
                        [](const std::string &p) {
                            writefile(p, "x");
                            return chmod(p.c_str(), 0600) == 0 && chown(p.c_str(), 65534, 65534) == 0;
                        },
                        false});
#endif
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
    for (const auto &release : releases)
        release();
#ifdef _WIN32
    // Read-only files stay in the way of the directory's removal.
    chmod((dir.path + "/target.age-2123456789abcdef").c_str(), 0600);
#endif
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
#ifdef _WIN32
    GTEST_SKIP() << POSIX_ONLY "unnamed files (O_TMPFILE) are Linux's";
#else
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
#endif
}

namespace {

// A directory at any length of path.
bool makedir(const std::string &path)
{
#ifdef _WIN32
    return CreateDirectoryW(widen(path).c_str(), nullptr) != 0;
#else
    return mkdir(path.c_str(), 0700) == 0;
#endif
}

bool removedir(const std::string &path)
{
#ifdef _WIN32
    return RemoveDirectoryW(widen(path).c_str()) != 0;
#else
    return rmdir(path.c_str()) == 0;
#endif
}

// The whole file through the runtime's own calls, or "<missing>".
std::string readthrough(const std::string &path)
{
    int fd = sys_open_read(path.c_str());
    if (fd < 0)
        return "<missing>";
    std::string out;
    char buf[256];
    int64_t n;
    while ((n = sys_read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    sys_close(fd);
    return out;
}

}  // namespace

// Paths are UTF-8 and may be longer than Windows' classic limit of 260
// characters: an output deep below names in several scripts is made,
// refused when it exists, read back and removed.
TEST(OutputPaths, LongAndNonAsciiPaths)
{
    tempdir dir;
    std::vector<std::string> dirs = {dir.path + "/\xc3\xbcnic\xc3\xb8" "de-\xe2\x82\xac-\xe7\x9b\xae\xe5\xbd\x95"};
    for (int i = 0; i < 3; i++)
        dirs.push_back(dirs.back() + "/" + std::string(90, static_cast<char>('a' + i)));
    for (const std::string &d : dirs)
        ASSERT_TRUE(makedir(d)) << d;
    std::string target = dirs.back() + "/\xc3\xa6\xc3\xb8\xc3\xa5.age";
    ASSERT_GT(target.size(), 300u);
    for (int replace : {0, 1}) {
        outfile out;
        ASSERT_EQ(age_open_output(&out, target.c_str(), replace), 0) << eget();
        ASSERT_EQ(writeandcommit(&out, replace ? "twice" : "once"), 0) << eget();
        EXPECT_EQ(readthrough(target), replace ? "twice" : "once");
        EXPECT_EQ(age_check_output(target.c_str(), 0), -1);
        EXPECT_STREQ(ebuf, "output already exists");
    }
    EXPECT_EQ(sys_unlink(target.c_str()), 0);
    for (size_t i = dirs.size(); i-- > 0;)
        EXPECT_TRUE(removedir(dirs[i])) << dirs[i];
}

// Windows opens a device, not a file, for these names in any directory,
// in any case, with or without an extension: no output is ever given one.
TEST(OutputPaths, DeviceNamesRefused)
{
#ifndef _WIN32
    GTEST_SKIP() << WINDOWS_ONLY "reserved device names";
#else
    tempdir dir;
    for (const char *name : {"NUL", "nul", "Con", "con.txt", "PRN", "aux.tar.gz", "COM1", "com9.age",
                             "LPT1", "lpt9.txt", "nul ", "CONIN$", "conout$", "COM\xc2\xb9"}) {
        for (int replace : {0, 1}) {
            SCOPED_TRACE(std::string(name) + (replace ? ", replacing" : ""));
            std::string target = dir.path + "/" + name;
            const char *refusal = replace ? "output is not a regular file" : "output already exists";
            EXPECT_EQ(age_check_output(target.c_str(), replace), -1);
            EXPECT_STREQ(ebuf, refusal);
            outfile out;
            EXPECT_EQ(age_open_output(&out, target.c_str(), replace), -1);
            EXPECT_STREQ(ebuf, refusal);
            EXPECT_TRUE(dir.files().empty());
        }
    }
    // Names that only look alike are files.
    for (const char *name : {"COM10", "nulx", "console", "lpt", "aux_", "x.nul"}) {
        SCOPED_TRACE(name);
        std::string target = dir.path + "/" + name;
        outfile out;
        ASSERT_EQ(age_open_output(&out, target.c_str(), 0), 0) << eget();
        ASSERT_EQ(writeandcommit(&out, "new"), 0) << eget();
        EXPECT_EQ(readfile(target), "new");
    }
#endif
}

// A process killed while it writes an output, before the commit, leaves
// nothing in the target's directory: the system drops the unnamed file
// (POSIX) or the file with its delete disposition set (Windows) with the
// process's last handle.
TEST(OutputKill, KilledBeforeCommitLeavesNothing)
{
    if (!OUTPUT_UNNAMED_BRANCH)
        GTEST_SKIP() << "no unnamed files (O_TMPFILE) in this build: a killed writer leaves its "
                        "named temporary file, which the next output removes (tested as "
                        "KilledBeforeTheRenameLeavesWhatTheNextOutputRemoves/NamedFallback)";
    tempdir dir;
    std::string target = dir.path + "/target";
#ifdef _WIN32
    HANDLE child = startchild({{"TW_KILL_TARGET", target}}, true);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(dir.files().size(), 1u) << "the temporary name, while the child writes";
    TerminateProcess(child, 9);
    EXPECT_EQ(endof(child), 9u);
    // The system closes the child's handles as it ends it.
    for (int i = 0; i < 100 && !dir.files().empty(); i++)
        Sleep(20);
#else
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        outfile out;
        if (age_open_output(&out, target.c_str(), 0) < 0 || write(out.fd, "partial", 7) != 7)
            _exit(1);
        (void)!write(ready[1], "r", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
#endif
    EXPECT_TRUE(dir.files().empty());
    EXPECT_EQ(kindof(target), "absent");
}
