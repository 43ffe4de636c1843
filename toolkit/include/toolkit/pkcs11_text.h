// Text helpers for PKCS#11 fields.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Copies a blank-padded, unterminated field without its trailing blanks (a field of blanks
// only is copied whole), byte for byte: a NUL inside is copied with what follows it. Writes no
// terminator: the destination must be zero-filled.
void copyString(void* destination, const void* source, int32_t length);

// One unsigned decimal number; all bits set when there is none or it does not fit.
uint64_t to_size_t(const char* text);

#ifdef __cplusplus
}
#endif
