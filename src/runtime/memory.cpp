// Wiping and overflow-checked array reallocation.
#include <cstring>

#include "runtime/runtime.h"

void wipe(void *buf, size_t n)
{
    // Volatile stores: the compiler may not drop them even when the memory
    // is freed or goes out of scope right afterwards.
    volatile uint8_t *p = static_cast<volatile uint8_t *>(buf);
    for (size_t i = 0; i < n; i++)
        p[i] = 0;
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
