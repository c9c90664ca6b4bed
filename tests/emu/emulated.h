// The AVX-512 and IFMA variants compiled against scalar stand-ins for their
// intrinsics (x86emu.h): the same source as the library's variants, runnable
// on any CPU, for the twin tests against the portable code and for the
// constant-time check where the CPU lacks AVX-512. Never null.
#ifndef TARNWELL_TESTS_EMULATED_H
#define TARNWELL_TESTS_EMULATED_H

#include "crypto/variants.h"

chacha20blocksfn chacha20blocks_avx512_emulated();
poly1305blocksfn poly1305blocks_ifma_emulated();

// The MULX X25519 as the library has it (the same instructions, no
// stand-ins) but handed out without its CPU check: valgrind runs MULX,
// ADCX and ADOX but hides them from CPUID, so the constant-time check
// calls this where the host CPU has them. Null on other architectures;
// never to be called on a CPU without BMI2 and ADX.
x25519fn x25519scalarmult_mulx_ungated();

#endif
