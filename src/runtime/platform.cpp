// POSIX platform layer: the random source, descriptors, the heap, output
// files, fsync and the no-replace rename. Everything else in the library
// reaches the system through these functions. What only some systems have
// (Linux's unnamed files, renameat2, getrandom and others; macOS's
// F_FULLFSYNC) is used where the build finds it: see features.h, which
// names each and the portable path taken without it.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "runtime/features.h"
#include "runtime/layer.h"
#include "runtime/runtime.h"

/// Memory ///

static const size_t HUGEPAGE = 2 << 20;

// The system's page size: 4 KiB on x86-64, 4, 16 or 64 KiB on arm64.
static size_t pagesize()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

static size_t pageround(size_t n)
{
    return (n + pagesize() - 1) & ~(pagesize() - 1);
}

void *sys_bigalloc(size_t n)
{
    if (FAULT(FAULT_ALLOC))
        return nullptr;
    size_t body = pageround(n);
    size_t len;
    if (n == 0 || body < n || __builtin_add_overflow(body, HUGEPAGE, &len)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *raw = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    // Keep a 2 MiB aligned stretch of body bytes and return the slack on
    // both sides, so that huge pages can back the whole block.
    uintptr_t start = (reinterpret_cast<uintptr_t>(raw) + HUGEPAGE - 1) & ~(HUGEPAGE - 1);
    size_t head = start - reinterpret_cast<uintptr_t>(raw);
    if (head)
        munmap(raw, head);
    if (len - head - body)
        munmap(reinterpret_cast<void *>(start + body), len - head - body);
    // Advice only: without huge pages the block works the same, just with
    // more page faults. A kernel that cannot leave the block out of core
    // dumps (before Linux 3.4) still gives a working block.
#if TW_HAVE_HUGEPAGE
    madvise(reinterpret_cast<void *>(start), body, MADV_HUGEPAGE);
#endif
#if TW_HAVE_DONTDUMP
    madvise(reinterpret_cast<void *>(start), body, MADV_DONTDUMP);
#elif defined(MADV_NOCORE)
    madvise(reinterpret_cast<void *>(start), body, MADV_NOCORE);
#endif
    return reinterpret_cast<void *>(start);
}

void sys_bigfree(void *ptr, size_t n)
{
    if (ptr)
        munmap(ptr, pageround(n));
}

void sys_hugeadvise(void *p, size_t n)
{
#if !TW_HAVE_HUGEPAGE
    (void)p;
    (void)n;
#else
    uintptr_t start = (reinterpret_cast<uintptr_t>(p) + HUGEPAGE - 1) & ~(HUGEPAGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(HUGEPAGE - 1);
    if (end > start)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#endif
}

void sys_prefault(void *p, size_t n)
{
#if !TW_HAVE_POPULATE
    (void)p;
    (void)n;
#else
    // Whole pages only; a kernel before 5.14 refuses the advice, and the
    // pages then fault one by one as before.
    const uintptr_t page = pagesize();
    uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
    if (end > start)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
#endif
}

uint64_t sys_clock()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

int sys_cpus()
{
#if TW_HAVE_AFFINITY
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int n = CPU_COUNT(&set);
#else
    long n = sysconf(_SC_NPROCESSORS_ONLN);
#endif
    return n > 0 ? static_cast<int>(n) : 1;
}

/// Descriptors ///

int sys_open_read(const char *path)
{
    if (FAULT(FAULT_IO))
        return -1;
    // O_NONBLOCK: the open of a FIFO would otherwise wait, beyond any
    // interrupt, for a writer. Reads block as usual afterwards; the stream
    // layer waits for a FIFO's writer and data with sys_wait_read.
    int fd;
    do
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0)
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

int sys_wait_read(int fd, int ms)
{
    // Linux reports a FIFO opened without a writer neither readable nor
    // hung up until a writer has come: the wait covers the writer too.
    pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    return r > 0;
}

int sys_open_excl(const char *path)
{
    if (FAULT(FAULT_IO))
        return -1;
    int fd;
    do
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int sys_open_tmpfile(const char *dir)
{
    if (FAULT(FAULT_IO))
        return -1;
#if TW_HAVE_O_TMPFILE
    int fd;
    do
        fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
#else
    (void)dir;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// Linux moves at most this many bytes per call anyway; keeping counts below
// it keeps every result within 32 bits.
static const size_t IO_MAX = 0x7ffff000;

int64_t sys_read(int fd, void *buf, size_t n)
{
    if (FAULT(FAULT_IO))
        return -1;
    if (n > IO_MAX)
        n = IO_MAX;
    ssize_t r;
    do
        r = read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

int64_t sys_pread(int fd, void *buf, size_t n, uint64_t offset)
{
    if (FAULT(FAULT_IO))
        return -1;
    if (n > IO_MAX)
        n = IO_MAX;
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    ssize_t r;
    do
        r = pread(fd, buf, n, static_cast<off_t>(offset));
    while (r < 0 && errno == EINTR);
    return r;
}

int64_t sys_write(int fd, const void *buf, size_t n)
{
    if (FAULT(FAULT_IO))
        return -1;
    if (n > IO_MAX)
        n = IO_MAX;
    ssize_t r;
    do
        r = write(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

int sys_close(int fd)
{
    if (FAULT(FAULT_IO)) {
        // An injected failure still releases the descriptor, as a failed
        // close(2) on Linux does.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    // Never retried: after EINTR the descriptor is already released.
    return close(fd);
}

int sys_unlink(const char *path) { return unlink(path); }

int64_t sys_filesize(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return st.st_size;
}

int64_t sys_offset(int fd) { return lseek(fd, 0, SEEK_CUR); }

void *sys_symbol(const char *name) { return dlsym(RTLD_DEFAULT, name); }

void sys_readonce(int fd)
{
#if TW_HAVE_FADVISE
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#else
    (void)fd;
#endif
}

void sys_writeback(int fd, uint64_t offset, uint64_t length)
{
#if TW_HAVE_SYNCRANGE
    sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)offset;
    (void)length;
#endif
}

int sys_direct(int fd, int on)
{
#if TW_HAVE_O_DIRECT
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    int want = on ? flags | O_DIRECT : flags & ~O_DIRECT;
    return want == flags ? 0 : fcntl(fd, F_SETFL, want);
#elif defined(F_NOCACHE)
    // No alignment rules: the writes the caller aligns for O_DIRECT are
    // fine, and so is any other.
    return fcntl(fd, F_NOCACHE, on ? 1 : 0) < 0 ? -1 : 0;
#else
    // As a file system that refuses direct output: the caller writes
    // through the page cache.
    (void)fd;
    (void)on;
    errno = EINVAL;
    return -1;
#endif
}

/// Services ///

#if !TW_HAVE_GETRANDOM && !TW_HAVE_GETENTROPY || defined(TARNWELL_TEST_HOOKS)
// The system's random device at path, read whole: 1, or 0 when it is not
// a character device or delivers less than len bytes (failing closed:
// nothing weaker stands in).
int randomdevice(void *buf, size_t len, const char *path)
{
    int fd;
    do
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return 0;
    struct stat st;
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t left = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) ? len : 0;
    int ok = left == len;
    while (ok && left > 0) {
        ssize_t r = read(fd, p, left);
        if (r < 0 && errno == EINTR)
            continue;
        ok = r > 0;
        if (ok) {
            p += r;
            left -= static_cast<size_t>(r);
        }
    }
    close(fd);
    return ok;
}
#endif

int randombuf(void *buf, int32_t len)
{
    if (len < 0)
        return 0;
    if (FAULT(FAULT_RANDOM))
        return 0;
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t left = static_cast<size_t>(len);
#if TW_HAVE_GETRANDOM
    while (left > 0) {
        ssize_t r = getrandom(p, left, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        if (r == 0)
            return 0;
        p += r;
        left -= static_cast<size_t>(r);
    }
    return 1;
#elif TW_HAVE_GETENTROPY
    // getentropy gives at most 256 bytes a call, all of them or none.
    while (left > 0) {
        size_t n = left < 256 ? left : 256;
        if (getentropy(p, n) != 0)
            return 0;
        p += n;
        left -= n;
    }
    return 1;
#else
    return randomdevice(p, left, "/dev/urandom");
#endif
}

// Every temporary file of an output is locked (flock) while its writer
// lives, so that the sweep of leftovers (sweepleftovers) never takes one
// that is still being written; the lock goes with the last descriptor, at
// the latest when the process ends. A file system without locks leaves
// the files unlocked, and the sweep unable to lock them leaves them alone.
static void holdlock(int fd) { flock(fd, LOCK_EX | LOCK_NB); }

// The named temporary file is created with no permissions at all and gets
// mode 0600 only once it is locked: until then the sweep, which takes only
// files of mode 0600, cannot mistake it for a leftover.
static int openexcl(const char *name, int)
{
    int fd = sys_open_excl(name);
    if (fd < 0)
        return -1;
    holdlock(fd);
    if (fchmod(fd, 0600) < 0) {
        int err = errno;
        close(fd);
        unlink(name);
        errno = err;
        return -1;
    }
    return fd;
}

int age_open_temp(const char *target, char *buf, size_t size)
{
    return withtempname(target, buf, size, openexcl, 0);
}

// fsync, or on macOS fcntl(F_FULLFSYNC): its fsync leaves the data in the
// drive's cache. A file system that refuses F_FULLFSYNC gets fsync.
static int fullsync(int fd)
{
    int r;
#ifdef F_FULLFSYNC
    do
        r = fcntl(fd, F_FULLFSYNC);
    while (r < 0 && errno == EINTR);
    if (r == 0)
        return 0;
#endif
    do
        r = fsync(fd);
    while (r < 0 && errno == EINTR);
    return r;
}

int age_fsync(int fd)
{
    if (FAULT(FAULT_IO))
        return -1;
    return fullsync(fd);
}

int sys_rename_noreplace(const char *from, const char *to, int allow_renameat2)
{
#if !TW_HAVE_RENAMEAT2
    (void)allow_renameat2;
#else
    if (allow_renameat2) {
        if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
            return 0;
        // Only a file system (or kernel) that does not know the flag falls
        // through to the link-based form; every other error is final.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return -1;
    }
#endif
    // link(2) refuses an existing target with EEXIST and never replaces it.
    if (link(from, to) != 0)
        return -1;
    // The target is complete at this point; a leftover source name is
    // harmless and not worth failing the whole operation for.
    unlink(from);
    return 0;
}

// The directory part of path ("." for a bare name) into dir (PATH_MAX
// bytes). Returns 0, or -1 with errno ENAMETOOLONG.
static int dirname_of(const char *path, char *dir)
{
    const char *slash = strrchr(path, '/');
    if (!slash) {
        strcpy(dir, ".");
    } else if (slash == path) {
        strcpy(dir, "/");
    } else {
        size_t len = static_cast<size_t>(slash - path);
        if (len >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(dir, path, len);
        dir[len] = 0;
    }
    return 0;
}

// Syncs the directory that holds path, so that a rename into it reaches
// stable storage. Best effort: some file systems refuse to sync directories.
static void syncdir(const char *path)
{
    char dir[PATH_MAX];
    if (dirname_of(path, dir) < 0)
        return;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fullsync(fd);
    close(fd);
}

int age_move(const char *from, const char *to, int replace)
{
    if (FAULT(FAULT_IO))
        return -1;
    int r = replace ? rename(from, to) : sys_rename_noreplace(from, to, 1);
    if (r != 0)
        return -1;
    int err = errno;
    syncdir(to);
    errno = err;
    return 0;
}

/// Output files ///

#ifdef TARNWELL_TEST_HOOKS
int output_unnamed_refused = 0;
void (*output_rename_hook)() = nullptr;
#else
static const int output_unnamed_refused = 0;
#endif

// The target may be replaced: absent, or a regular file when replace is
// set. Returns 0, or -1 with the reason in ebuf or errno.
static int checktarget(const char *target, int replace)
{
    struct stat st;
    if (lstat(target, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!replace)
        eset("output already exists");
    else if (S_ISLNK(st.st_mode))
        eset("output is a symbolic link");
    else if (!S_ISREG(st.st_mode))
        eset("output is not a regular file");
    else
        return 0;
    return -1;
}

int age_check_output(const char *target, int replace)
{
    eclear();
    if (checktarget(target, replace) < 0)
        return -1;
    // The directory the output will be made in.
    char dir[PATH_MAX];
    struct stat st;
    if (dirname_of(target, dir) < 0 || stat(dir, &st) < 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

// The last component of path.
static const char *basename_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Removes what earlier outputs to target left behind when their process
// was killed in the instant between naming and renaming (or, on file
// systems without unnamed files, at any time during the write): files of
// target's temporary names that are regular, of mode 0600, owned by this
// user, with one link, and unlocked, so that no living writer holds them.
// Anything else of such a name stays. Best effort: failures are ignored.
static void sweepleftovers(const char *target)
{
    char dir[PATH_MAX];
    const char *base = basename_of(target);
    size_t n = strlen(base);
    if (n == 0 || dirname_of(target, dir) < 0)
        return;
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return;
    DIR *d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return;
    }
    uid_t me = geteuid();
    while (dirent *e = readdir(d)) {
        struct stat st;
        if (!istempname(e->d_name, base, n) ||
            fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        int fd = openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me &&
            (st.st_mode & 07777) == 0600 && st.st_nlink == 1 &&
            flock(fd, LOCK_EX | LOCK_NB) == 0)
            unlinkat(dfd, e->d_name, 0);
        close(fd);
    }
    closedir(d);
}

// The process's umask from /proc/self/status: 1 with it in mask, or 0
// where that file has no Umask line (Linux before 4.7) or is not there.
static int procumask(mode_t *mask)
{
#if TW_HAVE_PROCSTATUS
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[1024];
    ssize_t got = read(fd, buf, sizeof buf - 1);
    close(fd);
    buf[got > 0 ? got : 0] = 0;
    if (const char *at = strstr(buf, "\nUmask:")) {
        char *end;
        unsigned long v = strtoul(at + 7, &end, 8);
        if (end != at + 7 && v <= 0777) {
            *mask = static_cast<mode_t>(v);
            return 1;
        }
    }
#else
    (void)mask;
#endif
    return 0;
}

// The mode a file created now with mode 0666 would get: 0666 less the
// process's umask, read from /proc where it can be without changing it.
// POSIX reads the umask only by setting it: set to 077 (so that a file
// another thread creates meanwhile is, if anything, more private) and
// straight back, one caller of this library at a time.
static mode_t sharedmode()
{
    mode_t mask;
    if (!procumask(&mask)) {
        static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
        pthread_mutex_lock(&lock);
        mask = umask(077);
        umask(mask);
        pthread_mutex_unlock(&lock);
    }
    return 0666 & ~mask;
}

// fchmod. Returns 0 or -1 with errno.
static int setmode(int fd, mode_t mode)
{
    if (FAULT(FAULT_IO))
        return -1;
    return fchmod(fd, mode);
}

#if TW_HAVE_O_TMPFILE
// The /proc name of descriptor fd, through which an unnamed file can be
// linked without privileges.
static void procname(int fd, char *buf, size_t size)
{
    snprintf(buf, size, "/proc/self/fd/%d", fd);
}

// File systems (and kernels before 3.11) without unnamed files refuse
// O_TMPFILE with one of these.
static bool unnamed_unsupported(int err)
{
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS;
}

// An unnamed file for target: 1 with its descriptor in out, 0 when this
// file system has none to give (the caller takes a named temporary file),
// or -1 with errno.
static int openunnamed(outfile *out, const char *target)
{
    char dir[PATH_MAX];
    if (dirname_of(target, dir) < 0)
        return -1;
    int fd = sys_open_tmpfile(dir);
    if (fd >= 0) {
        // Without /proc only a privileged process could ever name the
        // file; find that out now rather than after all the work.
        char proc[32];
        procname(fd, proc, sizeof proc);
        if (access(proc, F_OK) == 0) {
            holdlock(fd);
            out->fd = fd;
            return 1;
        }
        close(fd);
    } else if (!unnamed_unsupported(errno)) {
        return -1;
    }
    return 0;
}
#else
// Systems without unnamed files always take the named temporary file.
static int openunnamed(outfile *, const char *) { return 0; }
#endif

int age_open_output(outfile *out, const char *target, int replace, int shared)
{
    eclear();
    out->fd = -1;
    out->named = 0;
    out->replace = replace;
    out->shared = shared;
    out->target = target;
    out->tmpname[0] = 0;
    if (checktarget(target, replace) < 0)
        return -1;
    sweepleftovers(target);
    if (!output_unnamed_refused) {
        int r = openunnamed(out, target);
        if (r != 0)
            return r < 0 ? -1 : 0;
    }
    int fd = age_open_temp(target, out->tmpname, sizeof out->tmpname);
    if (fd < 0)
        return -1;
    out->fd = fd;
    out->named = 1;
    return 0;
}

#if TW_HAVE_O_TMPFILE
// Gives the unnamed file fd the name to; an existing to is refused with
// EEXIST. Returns 0 or -1 with errno.
static int linkunnamed(int fd, const char *to)
{
    if (FAULT(FAULT_IO))
        return -1;
    char proc[32];
    procname(fd, proc, sizeof proc);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    // /proc gone since the open: a process with CAP_DAC_READ_SEARCH can
    // still link the descriptor itself. Other errors are final.
    int err = errno;
    if (err != ENOENT)
        return -1;
    if (linkat(fd, "", AT_FDCWD, to, AT_EMPTY_PATH) == 0)
        return 0;
    if (errno != EEXIST)
        errno = err;
    return -1;
}

static int linkunnamedto(const char *name, int fd) { return linkunnamed(fd, name); }
#endif

// The commit of a named temporary file: close, check, rename.
static int commitnamed(outfile *out)
{
    int fd = out->fd;
    out->fd = -1;
    if (sys_close(fd) < 0 ||
        (out->replace && checktarget(out->target, 1) < 0) ||
        age_move(out->tmpname, out->target, out->replace) < 0) {
        if (!ebuf[0] && errno == EEXIST)
            eset("output already exists");
        int err = errno;
        unlink(out->tmpname);
        errno = err;
        return -1;
    }
    return 0;
}

#if TW_HAVE_O_TMPFILE
// The commit of an unnamed file: link it to the target, or under a
// temporary name renamed over the target. fd stays open.
static int commitunnamed(outfile *out)
{
    if (!out->replace) {
        if (linkunnamed(out->fd, out->target) == 0) {
            syncdir(out->target);
            return 0;
        }
        if (errno == EEXIST)
            eset("output already exists");
        return -1;
    }
    if (checktarget(out->target, 1) < 0)
        return -1;
    // The temporary name lives only from the link to the rename. A process
    // killed in that instant leaves the complete output under it (no call
    // replaces a name with an unnamed file); with every signal that can be
    // blocked held back, only SIGKILL or a crash can, and the next output
    // to the same target removes what was left (sweepleftovers).
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    int status = withtempname(out->target, out->tmpname, sizeof out->tmpname, linkunnamedto,
                              out->fd);
#ifdef TARNWELL_TEST_HOOKS
    if (status == 0 && output_rename_hook)
        output_rename_hook();
#endif
    if (status == 0 && age_move(out->tmpname, out->target, 1) < 0) {
        int err = errno;
        unlink(out->tmpname);
        errno = err;
        status = -1;
    }
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return status < 0 ? -1 : 0;
}
#else
// Never reached: every output is a named temporary file here.
static int commitunnamed(outfile *)
{
    errno = EOPNOTSUPP;
    return -1;
}
#endif

int age_commit_output(outfile *out)
{
    eclear();
    int status;
    // The final mode before the data is synced, so that the sync covers it.
    if ((out->shared && setmode(out->fd, sharedmode()) < 0) || age_fsync(out->fd) < 0) {
        status = -1;
        if (out->named) {
            int err = errno;
            unlink(out->tmpname);
            errno = err;
        }
    } else if (out->named) {
        return commitnamed(out);
    } else {
        status = commitunnamed(out);
    }
    // After a successful fsync, and for an unnamed file that is named or
    // dropped, closing has nothing left to report.
    int err = errno;
    if (out->fd >= 0)
        close(out->fd);
    out->fd = -1;
    errno = err;
    return status;
}

void age_discard_output(outfile *out)
{
    if (out->fd >= 0)
        sys_close(out->fd);
    if (out->named)
        sys_unlink(out->tmpname);
    out->fd = -1;
    out->named = 0;
}
