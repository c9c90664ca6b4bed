// Windows platform layer: the random source, descriptors, large blocks,
// output files, flushing and renaming. Everything else in the library
// reaches the system through these functions, with the same contract as
// on POSIX systems (runtime.h).
//
// Paths arrive as UTF-8 (R on Windows works in UTF-8) and are converted in
// one place, widepath(), to absolute UTF-16 paths in the \\?\ form, which
// the wide calls (CreateFileW, MoveFileExW, ...) take at any length.
// Descriptors are the C runtime's, each wrapping a system handle, so that
// the rest of the library (and the tests) keep their int descriptors; all
// I/O goes through the handle.
//
// Output files. Windows has no unnamed files, so the output is a file
// under a fresh temporary name beside the target (target + ".age-" + 16
// hex digits), created exclusively and opened by this process alone (no
// sharing), with its delete disposition set at once: the system removes it
// when its last handle closes, also when the process is killed, and no
// other process can open it meanwhile. The commit flushes it, clears the
// disposition and renames it onto the target through the handle
// (SetFileInformationByHandle): without replacing, the rename refuses an
// existing target atomically; when replacing, it replaces the target in
// one step, with POSIX semantics where the system has them (Windows 10
// 1809 and later on NTFS: an open target is replaced too), otherwise the
// classic rename. A second flush of the handle writes the rename through,
// as MoveFileEx with MOVEFILE_WRITE_THROUGH does. A kill between clearing
// the disposition and the end of the rename, two system calls, leaves the
// temporary file behind, and the next output to the same target removes
// it (sweepleftovers). The opening without sharing stands for the lock
// that POSIX writers take: a file that some handle holds cannot be opened
// to be removed.
//
// Access rights stand for modes: a private output gets, when it is
// created, a DACL of its own that grants access to its user, SYSTEM and
// the Administrators group alone (what a file in the user's profile
// gets); a shared one the access rights the directory passes on to new
// files, as every program's files get.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>
#include <psapi.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "runtime/layer.h"
#include "runtime/runtime.h"

/// Errors ///

// The errno value for a system error; EIO for those without a near one.
static int errnoof(DWORD err)
{
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_DELETE_PENDING:
    case ERROR_CANNOT_MAKE:
        return EACCES;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
        return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
        return EPIPE;
    case ERROR_PIPE_BUSY:
        return EBUSY;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
        return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
        return ENOSYS;
    default:
        return EIO;
    }
}

// Sets errno from the last system error; returns -1 for the caller.
static int syserr()
{
    errno = errnoof(GetLastError());
    return -1;
}

/// Paths ///

namespace {

// A UTF-8 path as an absolute UTF-16 path for the wide calls, freed with
// the holder: "\\?\C:\dir\name" or "\\?\UNC\server\share\name", so that
// neither the length limit of classic paths (260) nor their rewriting of
// names applies; device paths ("\\.\COM1", and what the system makes of a
// reserved name such as "nul") and paths already in that form stay as
// they are. Relative paths are taken from the current directory, and '/'
// separates as '\' does.
struct widepath {
    wchar_t *p = nullptr;
    explicit widepath(const char *utf8) { p = convert(utf8); }
    ~widepath() { free(p); }
    widepath(const widepath &) = delete;
    widepath &operator=(const widepath &) = delete;

    // Null with errno set: ENOENT for an empty path, EILSEQ for bytes
    // that are not UTF-8, ENOMEM.
    static wchar_t *convert(const char *utf8)
    {
        if (!utf8[0]) {
            errno = ENOENT;
            return nullptr;
        }
        int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
        if (n <= 0) {
            errno = EILSEQ;
            return nullptr;
        }
        wchar_t *w = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * static_cast<size_t>(n)));
        if (!w) {
            errno = ENOMEM;
            return nullptr;
        }
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, w, n);
        if (wcsncmp(w, L"\\\\?\\", 4) == 0 || wcsncmp(w, L"\\\\.\\", 4) == 0)
            return w;
        DWORD size = GetFullPathNameW(w, 0, nullptr, nullptr);
        // Room for "\\?\UNC\" in front of the full path.
        wchar_t *full = size ? static_cast<wchar_t *>(malloc(sizeof(wchar_t) * (size + 8)))
                             : nullptr;
        DWORD len = full ? GetFullPathNameW(w, size, full + 7, nullptr) : 0;
        int err = !size || len == 0 || len >= size ? errnoof(GetLastError()) : 0;
        if (!full)
            err = size ? ENOMEM : err;
        free(w);
        if (err || !full) {
            free(full);
            errno = err ? err : ENOENT;
            return nullptr;
        }
        wchar_t *at = full + 7;
        if (wcsncmp(at, L"\\\\.\\", 4) == 0) {
            memmove(full, at, sizeof(wchar_t) * (len + 1));
        } else if (at[0] == L'\\' && at[1] == L'\\') {
            // \\server\share\... becomes \\?\UNC\server\share\...
            memcpy(full, L"\\\\?\\UNC", sizeof(wchar_t) * 7);
            memmove(full + 7, at + 1, sizeof(wchar_t) * len);
        } else {
            memmove(full + 4, at, sizeof(wchar_t) * (len + 1));
            memcpy(full, L"\\\\?\\", sizeof(wchar_t) * 4);
        }
        return full;
    }
};

// The position just after the last separator of a wide path.
const wchar_t *lastpart(const wchar_t *w)
{
    const wchar_t *base = w;
    for (const wchar_t *c = w; *c; c++)
        if (*c == L'\\' || *c == L'/')
            base = c + 1;
    return base;
}

}  // namespace

// Whether the last component of the wide path names a device in Windows'
// classic rules: a device path (\\.\...), or CON, PRN, AUX, NUL, COM0-9,
// LPT0-9 (also with a superscript 1, 2 or 3), CONIN$ or CONOUT$, in any
// case, with or without an extension, trailing spaces or a colon. Such
// names open the device rather than a file wherever classic paths are
// used, so no output is ever given one.
static bool devicename(const wchar_t *w)
{
    if (wcsncmp(w, L"\\\\.\\", 4) == 0)
        return true;
    const wchar_t *base = lastpart(w);
    size_t n = 0;
    while (base[n] && base[n] != L'.' && base[n] != L':')
        n++;
    while (n > 0 && base[n - 1] == L' ')
        n--;
    wchar_t name[8];
    if (n < 3 || n > 7)
        return false;
    for (size_t i = 0; i < n; i++)
        name[i] = base[i] >= L'a' && base[i] <= L'z' ? base[i] - L'a' + L'A' : base[i];
    name[n] = 0;
    static const wchar_t *const plain[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (const wchar_t *d : plain)
        if (wcscmp(name, d) == 0)
            return true;
    if (n == 4 && (wcsncmp(name, L"COM", 3) == 0 || wcsncmp(name, L"LPT", 3) == 0)) {
        wchar_t c = name[3];
        return (c >= L'0' && c <= L'9') || c == 0xB9 || c == 0xB2 || c == 0xB3;
    }
    return false;
}

/// Descriptors ///

// The handle behind a descriptor, or INVALID_HANDLE_VALUE with errno EBADF.
static HANDLE handleof(int fd)
{
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE)
        errno = EBADF;
    return h;
}

// A descriptor for the handle, which it then owns; -1 with errno and the
// handle closed when the runtime has no descriptor left.
static int descriptorof(HANDLE h, int flags)
{
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

// CreateFileW on the UTF-8 path; -1 with errno, or a descriptor.
static int openpath(const char *path, DWORD access, DWORD share, DWORD disposition,
                    DWORD flags, int crtflags)
{
    widepath w(path);
    if (!w.p)
        return -1;
    HANDLE h = CreateFileW(w.p, access, share, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return syserr();
    return descriptorof(h, crtflags);
}

static const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int sys_open_read(const char *path)
{
    if (FAULT(FAULT_IO))
        return -1;
    // Others may go on writing, renaming or removing the file, as on POSIX
    // systems; the input is read once from start to end. Nothing here
    // waits: a named pipe (\\.\pipe\...) exists only while its server,
    // the writer, does, and the open fails at once when it is absent or
    // busy.
    return openpath(path, GENERIC_READ, SHARE_ALL, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, _O_RDONLY | _O_BINARY);
}

int sys_wait_read(int fd, int ms)
{
    HANDLE h = handleof(fd);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    // Files, consoles and devices: the system cannot tell.
    if (GetFileType(h) != FILE_TYPE_PIPE)
        return 1;
    // A pipe's handle, anonymous or named, is synchronous (CreatePipe makes
    // no other kind), so no overlapped read with a timeout can be had on
    // it, and nothing signals when data comes: the pipe is asked every few
    // milliseconds what waits in it. A failure of the question (the writer
    // gone, a pipe disconnected, a socket) is left for the read to report.
    const uint64_t end = sys_clock() + static_cast<uint64_t>(ms > 0 ? ms : 0) * 1000000u;
    DWORD pause = 1;
    for (;;) {
        DWORD avail = 0;
        if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) || avail > 0)
            return 1;
        uint64_t now = sys_clock();
        if (now >= end)
            return 0;
        uint64_t left = (end - now + 999999) / 1000000;
        Sleep(left < pause ? static_cast<DWORD>(left) : pause);
        pause = pause < 8 ? pause * 2 : 10;
    }
}

int sys_open_excl(const char *path)
{
    if (FAULT(FAULT_IO))
        return -1;
    return openpath(path, GENERIC_WRITE, SHARE_ALL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                    _O_WRONLY | _O_BINARY);
}

int sys_open_tmpfile(const char *)
{
    // No unnamed files on Windows: the output files take the temporary
    // name with a delete disposition instead (see the top of this file).
    errno = EOPNOTSUPP;
    return -1;
}

// One call moves at most this many bytes; every result fits in 32 bits.
static const size_t IO_MAX = 0x7ffff000;

int64_t sys_read(int fd, void *buf, size_t n)
{
    if (FAULT(FAULT_IO))
        return -1;
    HANDLE h = handleof(fd);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    DWORD got = 0;
    if (!ReadFile(h, buf, static_cast<DWORD>(n > IO_MAX ? IO_MAX : n), &got, nullptr)) {
        DWORD err = GetLastError();
        // The writing end of a pipe closed: the end of the input.
        if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF)
            return 0;
        errno = errnoof(err);
        return -1;
    }
    return got;
}

int64_t sys_write(int fd, const void *buf, size_t n)
{
    if (FAULT(FAULT_IO))
        return -1;
    HANDLE h = handleof(fd);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    DWORD put = 0;
    if (!WriteFile(h, buf, static_cast<DWORD>(n > IO_MAX ? IO_MAX : n), &put, nullptr)) {
        DWORD err = GetLastError();
        // A descriptor not open for writing, as the C runtime reports it.
        errno = err == ERROR_ACCESS_DENIED ? EBADF : errnoof(err);
        return -1;
    }
    return put;
}

int sys_close(int fd)
{
    if (FAULT(FAULT_IO)) {
        // An injected failure still releases the descriptor.
        int err = errno;
        _close(fd);
        errno = err;
        return -1;
    }
    return _close(fd);
}

int sys_unlink(const char *path)
{
    widepath w(path);
    if (!w.p)
        return -1;
    return DeleteFileW(w.p) ? 0 : syserr();
}

int64_t sys_filesize(int fd)
{
    HANDLE h = handleof(fd);
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return -1;
    return static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) |
                                info.nFileSizeLow);
}

// The position of the file behind fd in *h, or -1 with errno (ESPIPE for
// a pipe, a console or a device, which have none).
static int64_t positionof(int fd, HANDLE *h)
{
    *h = handleof(fd);
    if (*h == INVALID_HANDLE_VALUE)
        return -1;
    if (GetFileType(*h) != FILE_TYPE_DISK) {
        errno = ESPIPE;
        return -1;
    }
    LARGE_INTEGER zero, at;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(*h, zero, &at, FILE_CURRENT))
        return syserr();
    return at.QuadPart;
}

int64_t sys_offset(int fd)
{
    HANDLE h;
    return positionof(fd, &h);
}

int64_t sys_pread(int fd, void *buf, size_t n, uint64_t offset)
{
    if (FAULT(FAULT_IO))
        return -1;
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    // A read at an offset (OVERLAPPED) on a synchronous handle, the only
    // kind the library opens, leaves the handle's position after the bytes
    // read: the position is put back afterwards, so that the descriptor's
    // offset is the same before and after the call. Not atomic, unlike
    // pread(2): another thread reading the same descriptor in between
    // would see the position moved. The library never does: a descriptor
    // read at offsets belongs to one reader at a time.
    HANDLE h;
    LARGE_INTEGER was;
    was.QuadPart = positionof(fd, &h);
    if (was.QuadPart < 0)
        return -1;
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    BOOL ok = ReadFile(h, buf, static_cast<DWORD>(n > IO_MAX ? IO_MAX : n), &got, &at);
    DWORD err = ok ? 0 : GetLastError();
    if (!SetFilePointerEx(h, was, nullptr, FILE_BEGIN) && ok) {
        errno = errnoof(GetLastError());
        return -1;
    }
    if (ok)
        return got;
    // At or past the end of the file.
    if (err == ERROR_HANDLE_EOF)
        return 0;
    errno = errnoof(err);
    return -1;
}

void *sys_symbol(const char *name)
{
    // The program's own module, then every module the process has loaded
    // (among them R.dll, which exports R's API), in the order of loading:
    // as the global scope of the dynamic linker answers on POSIX systems.
    HMODULE self = GetModuleHandleW(nullptr), fixed[256];
    if (FARPROC p = GetProcAddress(self, name))
        return reinterpret_cast<void *>(p);
    HANDLE process = GetCurrentProcess();
    HMODULE *mods = fixed;
    DWORD need = 0;
    if (!K32EnumProcessModules(process, mods, sizeof fixed, &need))
        return nullptr;
    if (need > sizeof fixed) {
        mods = static_cast<HMODULE *>(malloc(need));
        if (!mods || !K32EnumProcessModules(process, mods, need, &need)) {
            free(mods);
            return nullptr;
        }
    }
    void *found = nullptr;
    for (DWORD i = 0; !found && i < need / sizeof(HMODULE); i++)
        if (FARPROC p = GetProcAddress(mods[i], name))
            found = reinterpret_cast<void *>(p);
    if (mods != fixed)
        free(mods);
    return found;
}

// Read-ahead: inputs are opened for sequential reading already.
void sys_readonce(int) {}

// Windows starts writing back on its own; FlushFileBuffers waits for it.
void sys_writeback(int, uint64_t, uint64_t) {}

int sys_direct(int, int on)
{
    // Unbuffered writes (FILE_FLAG_NO_BUFFERING) can only be chosen when a
    // file is opened; bulk output then goes through the cache.
    if (!on)
        return 0;
    errno = EINVAL;
    return -1;
}

/// Memory ///

static const size_t PAGE = 4096, HUGEPAGE = 2 << 20;

void *sys_bigalloc(size_t n)
{
    if (FAULT(FAULT_ALLOC))
        return nullptr;
    size_t body = (n + PAGE - 1) & ~(PAGE - 1), len;
    if (n == 0 || body < n || __builtin_add_overflow(body, HUGEPAGE, &len)) {
        errno = ENOMEM;
        return nullptr;
    }
    // Address space for the block and 2 MiB of slack, of which only the
    // 2 MiB aligned stretch is committed (zero-filled on first touch).
    // Large pages need a privilege R users lack; the alignment keeps the
    // block's layout the same as on other systems.
    void *raw = VirtualAlloc(nullptr, len, MEM_RESERVE, PAGE_NOACCESS);
    if (!raw) {
        errno = ENOMEM;
        return nullptr;
    }
    uintptr_t start = (reinterpret_cast<uintptr_t>(raw) + HUGEPAGE - 1) & ~(HUGEPAGE - 1);
    void *block = VirtualAlloc(reinterpret_cast<void *>(start), body, MEM_COMMIT, PAGE_READWRITE);
    if (!block) {
        VirtualFree(raw, 0, MEM_RELEASE);
        errno = ENOMEM;
        return nullptr;
    }
    return block;
}

void sys_bigfree(void *ptr, size_t)
{
    // The callers wipe what the block held before they release it.
    MEMORY_BASIC_INFORMATION info;
    if (ptr && VirtualQuery(ptr, &info, sizeof info))
        VirtualFree(info.AllocationBase, 0, MEM_RELEASE);
}

void sys_hugeadvise(void *, size_t) {}

void sys_prefault(void *, size_t) {}

uint64_t sys_clock()
{
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    uint64_t t = static_cast<uint64_t>(now.QuadPart), f = static_cast<uint64_t>(freq.QuadPart);
    return t / f * 1000000000u + t % f * 1000000000u / f;
}

int sys_cpus()
{
    DWORD_PTR mine, all;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &mine, &all))
        return 1;
    int n = __builtin_popcountll(static_cast<unsigned long long>(mine));
    return n > 0 ? n : 1;
}

/// Services ///

int randombuf(void *buf, int32_t len)
{
    if (len < 0)
        return 0;
    if (FAULT(FAULT_RANDOM))
        return 0;
    if (len == 0)
        return 1;  // the system refuses a null buffer even for no bytes
    // One call fills any int32_t length; the system reports all or nothing.
    return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf),
                                          static_cast<ULONG>(len),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))
               ? 1
               : 0;
}

int age_fsync(int fd)
{
    if (FAULT(FAULT_IO))
        return -1;
    HANDLE h = handleof(fd);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    return FlushFileBuffers(h) ? 0 : syserr();
}

// MoveFileExW, written through; an existing target refused with EEXIST
// unless replacing.
static int movepath(const char *from, const char *to, int replace)
{
    widepath wfrom(from), wto(to);
    if (!wfrom.p || !wto.p)
        return -1;
    DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    return MoveFileExW(wfrom.p, wto.p, flags) ? 0 : syserr();
}

int sys_rename_noreplace(const char *from, const char *to, int)
{
    return movepath(from, to, 0);
}

int age_move(const char *from, const char *to, int replace)
{
    if (FAULT(FAULT_IO))
        return -1;
    return movepath(from, to, replace);
}

/// Output files ///

#ifdef TARNWELL_TEST_HOOKS
int output_unnamed_refused = 0;
void (*output_rename_hook)() = nullptr;
#else
static const int output_unnamed_refused = 0;
#endif

// The target may be replaced: absent, or a regular file when replace is
// set. Device names count as existing (as /dev/null does elsewhere) and are
// never regular files; reparse points are refused, those that stand for
// another name (symbolic links, junctions) as links. Returns 0, or -1 with
// the reason in ebuf or errno.
static int checktarget(const wchar_t *w, int replace)
{
    bool device = devicename(w);
    DWORD attrs = device ? 0 : GetFileAttributesW(w);
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        DWORD err = GetLastError();
        // A missing directory is reported when the output is made there.
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
            return 0;
        errno = errnoof(err);
        return -1;
    }
    bool surrogate = false;
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        WIN32_FIND_DATAW found;
        HANDLE f = FindFirstFileExW(w, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
        if (f != INVALID_HANDLE_VALUE) {
            FindClose(f);
            surrogate = IsReparseTagNameSurrogate(found.dwReserved0);
        }
    }
    if (!replace)
        eset("output already exists");
    else if (surrogate)
        eset("output is a symbolic link");
    else if (device || (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        eset("output is not a regular file");
    else
        return 0;
    return -1;
}

int age_check_output(const char *target, int replace)
{
    eclear();
    widepath w(target);
    if (!w.p || checktarget(w.p, replace) < 0)
        return -1;
    // The directory: the path up to its last separator, which a drive's
    // root keeps ("\\?\C:\").
    wchar_t *cut = const_cast<wchar_t *>(lastpart(w.p));
    if (cut - w.p >= 2 && cut[-2] != L':')
        cut--;
    *cut = 0;
    DWORD attrs = GetFileAttributesW(w.p);
    if (attrs == INVALID_FILE_ATTRIBUTES)
        return syserr();
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

// Sets or clears the delete disposition of the file behind h. Returns 0,
// or -1 with errno.
static int dispose(HANDLE h, bool on)
{
    FILE_DISPOSITION_INFO info;
    info.DeleteFile = on;
    return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) ? 0 : syserr();
}

static int doom(int fd, bool on)
{
    HANDLE h = handleof(fd);
    return h == INVALID_HANDLE_VALUE ? -1 : dispose(h, on);
}

namespace {

// A SID of this process's token (TokenUser: its user; TokenOwner: the
// owner it gives what it creates, its user or, elevated, the
// Administrators group), held in the record; null when the token cannot
// be read.
struct tokensid {
    alignas(void *) unsigned char buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    PSID sid = nullptr;
    explicit tokensid(TOKEN_INFORMATION_CLASS cls)
    {
        HANDLE token;
        DWORD got;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return;
        if (GetTokenInformation(token, cls, buf, sizeof buf, &got))
            sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER *>(buf)->User.Sid
                                   : reinterpret_cast<TOKEN_OWNER *>(buf)->Owner;
        CloseHandle(token);
    }
};

// The security of private outputs: a DACL of its own (protected: nothing
// inherited from the directory) that grants full access to this process's
// user, SYSTEM and the Administrators group, no one else.
struct privateaccess {
    SECURITY_ATTRIBUTES attrs;
    SECURITY_DESCRIPTOR sd;
    tokensid user{TokenUser};
    alignas(DWORD) unsigned char system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
    alignas(DWORD) unsigned char acl[sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];

    // Null with errno when the token or the descriptor cannot be had:
    // then no private output is made.
    SECURITY_ATTRIBUTES *get()
    {
        DWORD n1 = sizeof system, n2 = sizeof admins;
        PACL list = reinterpret_cast<PACL>(acl);
        if (!user.sid || !CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &n1) ||
            !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &n2) ||
            !InitializeAcl(list, sizeof acl, ACL_REVISION) ||
            !AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, user.sid) ||
            !AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, system) ||
            !AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, admins) ||
            !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&sd, TRUE, list, FALSE) ||
            !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            errno = EACCES;
            return nullptr;
        }
        attrs.nLength = sizeof attrs;
        attrs.lpSecurityDescriptor = &sd;
        attrs.bInheritHandle = FALSE;
        return &attrs;
    }
};

}  // namespace

// The temporary file of an output (OUTPUT_* in mode): created exclusively,
// write access for this handle alone and no sharing, so that no other
// handle can open it while this one lives, DELETE access for the
// disposition and the rename.
static int opentemp(const char *name, int mode)
{
    if (FAULT(FAULT_IO))
        return -1;
    widepath w(name);
    if (!w.p)
        return -1;
    privateaccess priv;
    SECURITY_ATTRIBUTES *attrs = nullptr;
    if (mode == OUTPUT_PRIVATE && !(attrs = priv.get()))
        return -1;
    HANDLE h = CreateFileW(w.p, GENERIC_WRITE | DELETE, 0, attrs, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return syserr();
    return descriptorof(h, _O_WRONLY | _O_BINARY);
}

int age_open_temp(const char *target, char *buf, size_t size)
{
    return withtempname(target, buf, size, opentemp, OUTPUT_PRIVATE);
}

// Whether the file behind h is owned by this process's user, or by the
// owner its token gives new files.
static bool ownedbyme(HANDLE h)
{
    alignas(void *) unsigned char buf[sizeof(SECURITY_DESCRIPTOR) + SECURITY_MAX_SID_SIZE + 64];
    DWORD need;
    PSID owner;
    BOOL defaulted;
    if (!GetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION, buf, sizeof buf, &need) ||
        !GetSecurityDescriptorOwner(buf, &owner, &defaulted) || !owner)
        return false;
    tokensid user(TokenUser), creator(TokenOwner);
    return (user.sid && EqualSid(owner, user.sid)) || (creator.sid && EqualSid(owner, creator.sid));
}

// A wide name as UTF-8 into buf (size bytes): false when it does not fit.
static bool narrow(const wchar_t *w, size_t n, char *buf, int size)
{
    int got = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), buf, size - 1, nullptr,
                                  nullptr);
    if (got <= 0 && n > 0)
        return false;
    buf[got] = 0;
    return true;
}

// Removes what earlier outputs to the wide path target left behind when
// their process was killed between clearing the disposition and the
// rename (or, where the file system refuses the disposition, at any time):
// files of target's temporary names that are regular (no directory, no
// reparse point), owned by this user, with one link, and that no handle
// holds (each writer's handle refuses every other open), opened without
// sharing and removed through that handle. A read-only file cannot be
// removed and stays, as does anything else of such a name. Best effort:
// failures are ignored.
static void sweepleftovers(const wchar_t *target)
{
    const wchar_t *base = lastpart(target);
    size_t dirlen = static_cast<size_t>(base - target), baselen = wcslen(base);
    // A component has at most 255 UTF-16 units, three UTF-8 bytes each.
    char base8[1024], name8[1024];
    if (baselen == 0 || !narrow(base, baselen, base8, sizeof base8))
        return;
    wchar_t *path = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * (dirlen + baselen + MAX_PATH)));
    if (!path)
        return;
    memcpy(path, target, sizeof(wchar_t) * (dirlen + baselen));
    wcscpy(path + dirlen + baselen, L".age-*");
    WIN32_FIND_DATAW found;
    HANDLE f = FindFirstFileExW(path, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    for (BOOL more = f != INVALID_HANDLE_VALUE; more; more = FindNextFileW(f, &found)) {
        if (!narrow(found.cFileName, wcslen(found.cFileName), name8, sizeof name8) ||
            !istempname(name8, base8, strlen(base8)) ||
            (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            continue;
        wcscpy(path + dirlen, found.cFileName);
        HANDLE h = CreateFileW(path, DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            continue;
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileInformationByHandle(h, &info) &&
            !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
            info.nNumberOfLinks == 1 && ownedbyme(h))
            dispose(h, true);
        CloseHandle(h);
    }
    if (f != INVALID_HANDLE_VALUE)
        FindClose(f);
    free(path);
}

int age_open_output(outfile *out, const char *target, int replace, int mode)
{
    eclear();
    out->fd = -1;
    out->named = 0;
    out->replace = replace;
    out->shared = mode;
    out->target = target;
    out->tmpname[0] = 0;
    widepath w(target);
    if (!w.p || checktarget(w.p, replace) < 0)
        return -1;
    sweepleftovers(w.p);
    int fd = withtempname(target, out->tmpname, sizeof out->tmpname, opentemp, mode);
    if (fd < 0)
        return -1;
    // A file system that refuses the disposition (some network shares)
    // keeps the file named: it is removed on every failure, but a kill
    // leaves it behind.
    out->fd = fd;
    out->named = output_unnamed_refused || doom(fd, true) < 0;
    return 0;
}

// FileRenameInfoEx (Windows 10 1607 and later), which not every set of
// headers names.
static const FILE_INFO_BY_HANDLE_CLASS RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
static const DWORD RENAME_REPLACE = 0x1, RENAME_POSIX = 0x2;

// Renames the file behind h to the wide path to through the handle: with
// POSIX semantics where the system has them, else the classic rename.
// Returns 0, or -1 with errno (EEXIST for an existing target not
// replaced).
static int renamehandle(HANDLE h, const wchar_t *to, int replace)
{
    size_t bytes = wcslen(to) * sizeof(wchar_t);
    size_t size = sizeof(FILE_RENAME_INFO) + bytes;
    FILE_RENAME_INFO *info = static_cast<FILE_RENAME_INFO *>(calloc(1, size));
    if (!info) {
        errno = ENOMEM;
        return -1;
    }
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(bytes);
    memcpy(info->FileName, to, bytes);
    // FileRenameInfoEx reads the first member as flags, FileRenameInfo as
    // the replace switch; the layouts are otherwise the same.
    DWORD flags = RENAME_POSIX | (replace ? RENAME_REPLACE : 0);
    memcpy(info, &flags, sizeof flags);
    BOOL ok = SetFileInformationByHandle(h, RENAME_INFO_EX, info, static_cast<DWORD>(size));
    DWORD err = ok ? 0 : GetLastError();
    // Older systems and file systems without POSIX renames refuse the
    // class or the flag.
    if (!ok && (err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED ||
                err == ERROR_INVALID_FUNCTION)) {
        memset(info, 0, offsetof(FILE_RENAME_INFO, RootDirectory));
        info->ReplaceIfExists = replace ? TRUE : FALSE;
        ok = SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(size));
        err = ok ? 0 : GetLastError();
    }
    free(info);
    if (ok)
        return 0;
    errno = errnoof(err);
    return -1;
}

// Closes the output; a failed commit or a discard removes its file.
static void dropoutput(outfile *out)
{
    if (out->fd < 0)
        return;
    bool doomed = doom(out->fd, true) == 0;
    int err = errno;
    _close(out->fd);
    if (!doomed)
        sys_unlink(out->tmpname);
    out->fd = -1;
    out->named = 0;
    errno = err;
}

int age_commit_output(outfile *out)
{
    eclear();
    HANDLE h = handleof(out->fd);
    widepath w(out->target);
    int status = -1;
    if (h != INVALID_HANDLE_VALUE && w.p && age_fsync(out->fd) == 0 &&
        (!out->replace || checktarget(w.p, 1) == 0) && (out->named || doom(out->fd, false) == 0)) {
        // From here to the end of the rename a kill leaves the file under
        // its temporary name (Windows has no signals to hold back; R's
        // interrupt is a flag read elsewhere).
#ifdef TARNWELL_TEST_HOOKS
        if (output_rename_hook)
            output_rename_hook();
#endif
        if (FAULT(FAULT_IO) || renamehandle(h, w.p, out->replace) < 0) {
            if (errno == EEXIST)
                eset("output already exists");
        } else {
            // The rename written through; the file is complete and named
            // whatever this reports.
            FlushFileBuffers(h);
            status = 0;
        }
    }
    if (status == 0) {
        _close(out->fd);
        out->fd = -1;
        out->named = 0;
    } else {
        dropoutput(out);
    }
    return status;
}

void age_discard_output(outfile *out) { dropoutput(out); }
