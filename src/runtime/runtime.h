// Runtime services: the process-wide error buffer, randomness, output files
// (unnamed until complete, then linked or renamed into place), wiping, and
// the thin platform layer through which the rest of the library reaches the
// operating system and the heap.
//
// Failure convention of the whole library:
//  - functions returning a count, descriptor or status return -1 on failure;
//    the reason is in `ebuf` when the function detected the problem itself,
//    otherwise in errno;
//  - functions returning a message return null on success and a
//    NUL-terminated text on failure (a constant, `ebuf`, or strerror text);
//  - callers fetch a reason with eget() and add context with ewrap().
// Everything here runs on the R interpreter's single thread, except the
// jobs a crew runs (below); `ebuf` is not synchronised and belongs to that
// thread alone.
#ifndef TARNWELL_RUNTIME_H
#define TARNWELL_RUNTIME_H

#include <cstddef>
#include <cstdint>

/// Error buffer ///

// The current failure message; empty (first byte 0) when none is set.
// Byte 511 is 0 after every write.
extern char ebuf[512];

// Program name used in messages of command-line tools; initially "age".
// Nothing in the library reads or changes it.
extern const char *argv0;

// Empties the error buffer.
void eclear();

// Copies at most 511 bytes of msg into ebuf (zero-filling the rest of the
// first 511 bytes, as strncpy does) and terminates it.
void eset(const char *msg);

// Replaces ebuf with "context: msg", cut to 511 characters; msg may lie in
// ebuf itself, context must not. Returns ebuf.
char *ewrap(const char *context, const char *msg);

// ewrap(context, eget()). Returns ebuf.
char *esys(const char *context);

// Formats into ebuf with snprintf semantics (cut to 511 characters).
// Returns ebuf.
char *efmt(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ebuf when it is not empty, otherwise strerror(errno). Never null.
const char *eget();

// The last '/'-separated component of path; fallback when path is null or
// empty or ends in '/'.
const char *xprogname(const char *path, const char *fallback);

/// Services ///

// Fills len bytes from the system's CSPRNG (on POSIX systems getrandom,
// else getentropy, else /dev/urandom, never anything weaker; on Windows
// BCryptGenRandom with the system-preferred generator). Returns 1, or 0
// when len is negative (buf untouched) or the generator fails
// (all-or-nothing: a partial fill is reported as failure).
int randombuf(void *buf, int32_t len);

// Creates target + ".age-" + 16 lower-case hex digits exclusively, write
// only, mode 0600, locked against the sweep of leftovers (see Output
// files) while the descriptor is open (on Windows: opened without sharing,
// with the private access rights of outputs), and stores that name in buf (size
// bytes, at least strlen(target) + 22). Returns the descriptor, or -1 with
// errno (ENAMETOOLONG when buf is too small, EIO when randomness fails,
// EEXIST after 16 names that all existed, otherwise the open's errno).
int age_open_temp(const char *target, char *buf, size_t size);

// Flushes fd's data to stable storage (on macOS with F_FULLFSYNC, past
// the drive's cache). Returns 0, or -1 with errno.
int age_fsync(int fd);

// Renames from onto to and syncs to's directory. With replace 0 an existing
// target is never replaced and the call fails with errno EEXIST; otherwise
// an existing target is replaced in one step. Returns 0 or -1 with errno;
// from stays in place on failure.
int age_move(const char *from, const char *to, int replace);

/// Output files ///
// Every file the library writes is made through these three calls. The
// bytes go into a file without a name (O_TMPFILE), mode 0600, in the
// target's directory, which gets its name only when complete: given its
// final mode, flushed, then linked to the target (which refuses an
// existing one atomically), or when replacing linked under a fresh
// temporary name and renamed over the target; then the directory is
// synced. A process killed before that leaves nothing behind. Where the
// system (see features.h) or the file system has no unnamed files, a
// named temporary file (age_open_temp) stands in and is renamed the same
// way, an existing target refused by link-and-unlink.
//
// What a kill can leave: when replacing, a process killed in the instant
// between the link and the rename (only SIGKILL or a crash: every signal
// that can be blocked is held back then) leaves the complete output under
// its temporary name, target + ".age-" + 16 lower-case hex digits; with
// the named temporary file, a kill at any time leaves what was written so
// far. Opening an output removes such leftovers of the same target: files
// of exactly that name pattern that are regular, mode 0600, owned by this
// user, with one link, and held by no living writer (each writer locks
// its file until it closes it). Leftovers that have their final shared
// mode already (see OUTPUT_SHARED: ciphertext) stay.
//
// Modes: an output is OUTPUT_PRIVATE, mode 0600 (plaintext, key files), or
// OUTPUT_SHARED, the mode a file created now with 0666 gets (0666 less the
// process's umask, as `age -o` and most tools create files; ciphertext).
// The file is 0600 while it is written and gets its final mode just
// before it is named.
//
// Windows has no unnamed files, no signals to hold back and no mode bits.
// There the output is the named temporary file, opened by this process
// alone (no sharing: no other handle can open it while the writer's
// lives, which serves as the lock), with its delete disposition set so
// that the system removes it with the last handle, also when the process
// is killed; the commit clears the disposition and renames it by handle,
// which refuses an existing target atomically or replaces it in one step.
// A kill between those two calls (TerminateProcess or a crash) leaves the
// complete output under its temporary name, and the next output to the
// same target sweeps it as above: files of that name pattern that are
// regular (no reparse point), owned by this user (or by the owner the
// process gives new files), with one link and held by no handle, whatever
// their access rights. `named` is 1 there only where the file system
// refuses the disposition. Access rights stand for modes and are given
// when the file is created: OUTPUT_PRIVATE a DACL of its own, inheriting
// nothing, that grants access to the user, SYSTEM and the Administrators
// group alone; OUTPUT_SHARED the rights the directory passes on to new
// files.
//
// The target must be absent or, when replacing, a regular file: symbolic
// links (never followed), directories, devices and FIFOs are refused, when
// the output is opened and again just before it is named. On Windows,
// reparse points count as links, and Windows' reserved device names (NUL,
// CON, COM1, ..., with any extension) as existing devices. The reasons
// these calls detect themselves go to ebuf: "output already exists",
// "output is a symbolic link", "output is not a regular file"; all others
// are left in errno. Both calls that can fail clear ebuf first.

// Room for the named temporary file of any target the system accepts.
const size_t OUTPUT_NAME_MAX = 4096 + 22;

enum { OUTPUT_PRIVATE = 0, OUTPUT_SHARED = 1 };

struct outfile {
    int fd;                          // where the caller writes
    int named;                       // 1: the named temporary file, in tmpname
    int replace;
    int shared;                      // OUTPUT_*
    const char *target;              // the caller's text; outlives the record
    char tmpname[OUTPUT_NAME_MAX];
};

// The checks age_open_output makes first, and that the target's directory
// exists: 0, or -1 with the reason. Clears ebuf first.
int age_check_output(const char *target, int replace);

// Checks target, removes leftovers of earlier outputs to it (above) and
// opens an output for it, of mode OUTPUT_*. Returns 0, or -1 with nothing
// open or created.
int age_open_output(outfile *out, const char *target, int replace, int mode = OUTPUT_PRIVATE);

// Gives the output its final mode, flushes it, checks the target again,
// names the output and syncs its directory. Returns 0, or -1 with the target as it was and nothing of
// the output left. The output is closed in both cases.
int age_commit_output(outfile *out);

// Closes the output and removes whatever exists of it.
void age_discard_output(outfile *out);

// Zeroes n bytes through volatile stores that the optimiser cannot drop.
void wipe(void *buf, size_t n);

// Zeroes the 8 KiB of stack just below the caller's frame, where the
// functions it has called, and returned from, kept their frames. Compiled
// code spills registers (copies of keys, keystream, MAC state) to stack
// slots that no wipe of a named variable reaches; code that ran such
// functions calls this before it returns.
void wipestack();

// realloc(ptr, n * size) that refuses an overflowing product: then it stores
// "allocation length overflow" in ebuf and returns null, ptr untouched.
void *reallocarr(void *ptr, size_t n, size_t size);

/// Worker threads ///
// A crew shares numbered jobs between the thread that leads it (the
// caller) and worker threads of its own. The leader posts a batch of jobs,
// may do other work meanwhile, then joins in and waits until every job of
// the batch has run. Jobs run on any of the threads in any order; they must
// not touch ebuf, the memory-stream table or anything of R (writing to a
// file descriptor is fine). On POSIX systems workers block every signal,
// so that signals reach the leader's thread alone (Windows has no signal
// masks; R's interrupt there is a flag the leader reads). Nothing
// here throws: a failure of the threads' own machinery ends the process
// rather than unwind into the caller.

// How a call may use threads and how its owner follows it, passed down by
// the owner: the number of threads in all, the caller's included (1 or
// less: the caller's alone), and a hook that long loops run on the
// caller's thread, between stretches of work and while no other thread
// runs a job (a crew's workers wait idle): the payload between rounds,
// scrypt every few thousand block mixes, header stanzas at every identity
// tried. The hook gets arg, the stage of the work (JOB_*), the units done
// so far and the units in all (0 when unknown); a non-zero return stops
// the work, which then fails with job_interrupted, having released and
// wiped what it held. It must return normally: nothing may unwind out of
// it. It is called often (up to every millisecond), so it should be cheap
// when it has nothing to do.
enum {
    JOB_PAYLOAD = 0,  // payload plaintext bytes, released in order
    JOB_SCRYPT = 1,   // scrypt block mixes (2N per block of p)
    JOB_HEADER = 2,   // stanzas written, or identities tried on stanzas
    JOB_KEYS = 3,     // identities read from key files or strings
    JOB_COUNT = 4,    // payload bytes read only to learn the payload's size
    JOB_WAIT = 5,     // waiting for input from a pipe or FIFO (done, total: 0)
};

struct jobctl {
    int32_t threads;
    int (*progress)(void *arg, int32_t stage, uint64_t done, uint64_t total);
    void *arg;
};

// "interrupted": the failure of work that a hook stopped.
extern const char job_interrupted[];

// Runs job's hook, when job and its hook are set: its result, else 0.
int jobpoll(const jobctl *job, int32_t stage, uint64_t done, uint64_t total);

// The most threads a crew runs, the leader's included.
const int CREW_MAX = 64;

// The cores this process may run on (its affinity mask); at least 1.
int sys_cpus();

struct crewstate;

struct crew {
    crewstate *state;  // the workers and their lock; null: the leader works alone
    void (*fn)(void *arg, uint32_t job);
    void *arg;
    uint32_t count;
};

// Gives c up to threads - 1 workers, taken from the process's pool of idle
// workers (made as needed, and kept when the crew stops), or made for c
// alone while another crew has the pool. A worker that cannot be made (no
// memory, no thread) leaves the crew smaller; without any, the leader runs
// every job itself. Returns the number of threads working, the leader's
// included.
int crewstart(crew *c, int threads) noexcept;
// Posts jobs 0 .. count - 1 of fn(arg, job) and returns at once. The batch
// posted before must have been waited for.
void crewpost(crew *c, void (*fn)(void *arg, uint32_t job), void *arg,
              uint32_t count) noexcept;
// Runs posted jobs on the caller's thread while any is left to take, then
// waits until every job of the batch has finished.
void crewwait(crew *c) noexcept;
// Ends the crew: its workers go back to the pool, or, when they were its
// own, are stopped and joined. The last batch must have been waited for.
void crewstop(crew *c) noexcept;
// Stops and joins the pool's workers, unless a crew has them: before the
// library's code is unloaded, and wherever no thread may be left behind.
void crewshutdown() noexcept;

/// Platform layer ///
// The only calls into the operating system and the heap, implemented once
// per system family (platform.cpp for POSIX systems, platform_win.cpp for
// Windows, chosen at build time). Each retries on EINTR and otherwise
// reports the system's result unchanged (-1 with errno on failure; on
// Windows the system's error mapped to the nearest errno value). Paths
// are UTF-8; descriptors are the C runtime's (on Windows each wraps a
// system handle).

// Opens path for reading without waiting for anything, a FIFO's writer
// included (on Windows a named pipe's open never waits); reads then block
// as usual until sys_wait_read says they would not.
int sys_open_read(const char *path);
// Waits at most ms milliseconds until a read of fd would not block: data
// waits, the input has ended (for a FIFO opened by sys_open_read, only
// once a writer has come and gone), or the read would fail. Returns 1, 0
// when the time passed first or a signal came (the caller looks at its
// interrupts and waits again), or -1 with errno. A system that cannot
// tell returns 1, and the read then blocks. On Windows pipes (anonymous or
// named) are asked what waits in them every few milliseconds
// (PeekNamedPipe); every other kind of handle is a system that cannot tell.
int sys_wait_read(int fd, int ms);
int sys_open_excl(const char *path);        // O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, mode 0
int sys_open_tmpfile(const char *dir);      // O_TMPFILE|O_WRONLY|O_CLOEXEC, 0600; else EOPNOTSUPP
int64_t sys_read(int fd, void *buf, size_t n);         // one read(2)
// One pread(2): up to n bytes at the file offset given, the descriptor's
// own offset untouched. On Windows a read through the handle at that
// offset, the handle's position put back after it: not atomic, so a
// descriptor read at offsets must have one reader at a time.
int64_t sys_pread(int fd, void *buf, size_t n, uint64_t offset);
int64_t sys_write(int fd, const void *buf, size_t n);  // one write(2)
int sys_close(int fd);
int sys_unlink(const char *path);
// The size of a regular file, -1 for anything else.
int64_t sys_filesize(int fd);
void *sys_malloc(size_t n);
void *sys_realloc(void *ptr, size_t n);
void sys_free(void *ptr);
// Large scratch blocks (scrypt's table, big memory-stream blocks): a fresh
// zero-filled mapping of at least n bytes (n > 0), aligned to 2 MiB and
// offered to the kernel for transparent huge pages, so that first touches
// fault once per 2 MiB rather than once per 4 KiB page, which dominates
// the cost of large allocations. Left out of core dumps: such blocks hold
// the scrypt table, or plaintext and keys. Null with errno on failure.
// Released with sys_bigfree and the same n. Counted as an allocation by
// fault injection. On Windows the block is committed with VirtualAlloc,
// without huge pages or a mark against crash dumps; there, as everywhere,
// the callers wipe what it held before they release it.
void *sys_bigalloc(size_t n);
void sys_bigfree(void *ptr, size_t n);

// Large payload files. sys_filesize: the size of a regular file, -1 for
// anything else; sys_offset: the descriptor's offset, -1 when it has none.
// sys_readonce and sys_writeback are advice (failures ignored): the file
// is read once from start to end (larger read-ahead); start writing back
// the given range now (sync_file_range), so that a later fsync waits less.
// sys_direct switches writes around the page cache (O_DIRECT, or F_NOCACHE
// on macOS) on or off: 0, or -1 with errno when the file system or the
// system refuses (always, on Windows, where inputs are opened for
// sequential reading and the advice is none).
int64_t sys_filesize(int fd);
int64_t sys_offset(int fd);
void sys_readonce(int fd);
void sys_writeback(int fd, uint64_t offset, uint64_t length);
int sys_direct(int fd, int on);
// Advice that the whole 2 MiB pages within [p, p + n), about to be written
// for the first time, be backed by transparent huge pages (a block from
// elsewhere, such as an R vector: see sys_bigalloc).
void sys_hugeadvise(void *p, size_t n);
// Advice that the pages within [p, p + n), about to be written, be made
// present now in one call rather than fault one by one as the writes reach
// them (MADV_POPULATE_WRITE, Linux 5.14 and later; nothing elsewhere). The
// kernel zeroes the same pages either way; what goes is a trap per page
// (per 2 MiB with huge pages), which on some virtual machines costs far
// more than the zeroing.
void sys_prefault(void *p, size_t n);

// The address of a function that the running program exports (the R
// interpreter's library, for the host), or null when it has none. On
// Windows: exported by the program or by any module it has loaded (R.dll).
void *sys_symbol(const char *name);

// A monotonic clock in nanoseconds, from an arbitrary start (vDSO: no
// system call).
uint64_t sys_clock();

// The no-replace rename used by age_move, exposed so that tests can drive
// the link-and-unlink fallback taken on file systems that refuse
// renameat2(RENAME_NOREPLACE), and always on systems without it (then
// allow_renameat2 does nothing). Returns 0 or -1 with errno.
int sys_rename_noreplace(const char *from, const char *to, int allow_renameat2);

#ifdef TARNWELL_FAULTS
/// Fault injection (test builds only) ///
// Arms a countdown: the n-th following call of the given class fails
// (n >= 1); 0 disarms. I/O failures set errno to the given value.
enum faultclass { FAULT_ALLOC = 0, FAULT_IO = 1, FAULT_RANDOM = 2 };
void fault_arm(int faultclass, long n, int err);
// Number of calls of a class since the last fault_arm of that class.
long fault_calls(int faultclass);
// Counts a call of the class and tells whether it is the one armed to fail
// (errno set); for failures the platform layer injects outside its own
// file, such as a thread that cannot be made.
bool fault_take(int faultclass);
#endif

#endif
