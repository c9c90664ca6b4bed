// Wiping and overflow-checked array reallocation.
#include <cstring>

#include "runtime/runtime.h"

void wipe(void *buf, size_t n)
{
    // Volatile stores: the compiler may not drop them even when the memory
    // is freed or goes out of scope right afterwards. Whole aligned words
    // in the middle keep large wipes (stream blocks, the scrypt table) cheap.
    volatile uint8_t *p = static_cast<volatile uint8_t *>(buf);
    while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7)) {
        *p++ = 0;
        n--;
    }
    volatile uint64_t *w = reinterpret_cast<volatile uint64_t *>(p);
    for (; n >= 8; n -= 8)
        *w++ = 0;
    p = reinterpret_cast<volatile uint8_t *>(w);
    while (n-- > 0)
        *p++ = 0;
}

// Large enough for the deepest chain of frames a caller clears this way:
// the AEAD, its keystream routine and a vector kernel.
static const size_t STACK_WIPE = 8192;

__attribute__((noinline)) void wipestack()
{
    uint8_t area[STACK_WIPE];
    memset(area, 0, sizeof area);
    // The empty asm may read the area through its address, so the stores
    // above are not dead to the optimiser.
    __asm__ __volatile__("" : : "r"(area) : "memory");
}

void *reallocarr(void *ptr, size_t n, size_t size)
{
    size_t total;
    if (__builtin_mul_overflow(n, size, &total)) {
        eset("allocation length overflow");
        return nullptr;
    }
    return sys_realloc(ptr, total);
}
