// src/crypto/x25519_mulx.cpp without its CPU check (see emulated.h).
#include "x86emu.h"

#define x25519scalarmult_mulx x25519scalarmult_mulx_ungated
#include "crypto/x25519_mulx.cpp"
