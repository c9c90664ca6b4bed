// src/crypto/poly1305_ifma.cpp against scalar intrinsics (see emulated.h).
#include "x86emu.h"

#define poly1305blocks_ifma poly1305blocks_ifma_emulated
#include "crypto/poly1305_ifma.cpp"
