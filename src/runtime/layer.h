// What the platform layers (platform.cpp for POSIX systems, platform_win.cpp
// for Windows) share: the fault-injection points of test builds and the
// temporary names of outputs. Internal to src/runtime.
#ifndef TARNWELL_RUNTIME_LAYER_H
#define TARNWELL_RUNTIME_LAYER_H

#include <cstddef>

#include "runtime/runtime.h"

// True when this call of the class is the one armed to fail (errno set);
// always false in builds without fault injection.
#ifdef TARNWELL_FAULTS
#define FAULT(cls) fault_take(cls)
#else
#define FAULT(cls) false
#endif

// Draws fresh temporary names for target (target + ".age-" + 16 hex
// digits) into buf (size bytes) and calls make(name, arg) with each until
// it succeeds or fails for a reason other than EEXIST, 16 names at most.
// Returns make's result (>= 0), or -1 with errno (ENAMETOOLONG when buf is
// too small, EIO when randomness fails, EEXIST after 16 names that all
// existed, otherwise make's).
int withtempname(const char *target, char *buf, size_t size,
                 int (*make)(const char *name, int arg), int arg);

// 1 when name is base (its first n bytes) + ".age-" + 16 lower-case hex
// digits: a name withtempname draws for an output to base, which the
// sweep of leftovers looks for; otherwise 0.
int istempname(const char *name, const char *base, size_t n);

#endif
