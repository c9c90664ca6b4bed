// src/crypto/chacha20_avx512.cpp against scalar intrinsics (see emulated.h).
#include "x86emu.h"

#define chacha20blocks_avx512 chacha20blocks_avx512_emulated
#include "crypto/chacha20_avx512.cpp"
