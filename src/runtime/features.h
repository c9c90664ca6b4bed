// The optional extras of the POSIX platform layer, found at build time in
// what the system's headers declare (each by its own macro, never by the
// name of a system). Every TW_HAVE_* is 0 or 1.
//
// The Linux additions, and the portable path each one replaces:
//   O_TMPFILE     unnamed output files, named by linkat when complete;
//                 else a named temporary file (0600, exclusive), renamed
//   RENAMEAT2     renameat2(RENAME_NOREPLACE); else link, then unlink
//   GETRANDOM     getrandom(); else getentropy() in pieces of 256 bytes,
//                 else /dev/urandom (a character device, or nothing)
//   O_DIRECT      writes around the page cache; else F_NOCACHE where the
//                 system has it (macOS), else through the cache
//   FADVISE       read-ahead advice; else none
//   SYNCRANGE     early writeback (sync_file_range); else none
//   DONTDUMP      big blocks left out of core dumps; else MADV_NOCORE
//                 where the system has it (the BSDs), else none
//   HUGEPAGE      transparent huge pages for big blocks; else none
//   AFFINITY      the cores of the affinity mask; else those online
//   PROCSTATUS    the umask read from /proc/self/status (tried at run
//                 time: no header tells whether /proc is there); else
//                 umask() set and set back
// Defining TW_PORTABLE (cmake -DTW_PORTABLE=ON; for the R package,
// PKG_CPPFLAGS += -DTW_PORTABLE) leaves every Linux addition out, so that
// the path other POSIX systems take is built and tested on Linux too.
// Extras of other systems stay whenever their macro is there: F_FULLFSYNC
// (macOS, whose fsync does not reach the disk), F_NOCACHE, MADV_NOCORE.
#ifndef TARNWELL_RUNTIME_FEATURES_H
#define TARNWELL_RUNTIME_FEATURES_H

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__has_include)
#if __has_include(<sys/random.h>)
#include <sys/types.h>
#include <sys/random.h>
#define TW_HAVE_SYSRANDOM 1
#endif
#endif

#if !defined(TW_PORTABLE) && defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
#define TW_HAVE_O_TMPFILE 1
#else
#define TW_HAVE_O_TMPFILE 0
#endif

#if !defined(TW_PORTABLE) && defined(RENAME_NOREPLACE)
#define TW_HAVE_RENAMEAT2 1
#else
#define TW_HAVE_RENAMEAT2 0
#endif

#if !defined(TW_PORTABLE) && defined(TW_HAVE_SYSRANDOM) && defined(GRND_NONBLOCK)
#define TW_HAVE_GETRANDOM 1
#else
#define TW_HAVE_GETRANDOM 0
#endif

// Declared in <sys/random.h> (glibc 2.25 and later, macOS, FreeBSD) or
// <unistd.h> beside it.
#if defined(TW_HAVE_SYSRANDOM) && !defined(TW_NO_GETENTROPY)
#define TW_HAVE_GETENTROPY 1
#else
#define TW_HAVE_GETENTROPY 0
#endif

#if !defined(TW_PORTABLE) && defined(O_DIRECT)
#define TW_HAVE_O_DIRECT 1
#else
#define TW_HAVE_O_DIRECT 0
#endif

#if !defined(TW_PORTABLE) && defined(POSIX_FADV_SEQUENTIAL)
#define TW_HAVE_FADVISE 1
#else
#define TW_HAVE_FADVISE 0
#endif

#if !defined(TW_PORTABLE) && defined(SYNC_FILE_RANGE_WRITE)
#define TW_HAVE_SYNCRANGE 1
#else
#define TW_HAVE_SYNCRANGE 0
#endif

#if !defined(TW_PORTABLE) && defined(MADV_DONTDUMP)
#define TW_HAVE_DONTDUMP 1
#else
#define TW_HAVE_DONTDUMP 0
#endif

#if !defined(TW_PORTABLE) && defined(MADV_HUGEPAGE)
#define TW_HAVE_HUGEPAGE 1
#else
#define TW_HAVE_HUGEPAGE 0
#endif

#if !defined(TW_PORTABLE) && defined(MADV_POPULATE_WRITE)
#define TW_HAVE_POPULATE 1
#else
#define TW_HAVE_POPULATE 0
#endif

#if !defined(TW_PORTABLE) && defined(CPU_COUNT)
#define TW_HAVE_AFFINITY 1
#else
#define TW_HAVE_AFFINITY 0
#endif

#if !defined(TW_PORTABLE)
#define TW_HAVE_PROCSTATUS 1
#else
#define TW_HAVE_PROCSTATUS 0
#endif

#endif
