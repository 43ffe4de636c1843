// Text fields of the certificate records.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "cardlayer/zemlor.h"

namespace cardlayer::certs {

// The text of a fixed field, up to its terminator or its width.
template <std::size_t N>
std::string_view fieldText(const char (&field)[N]) {
    return std::string_view(field, strnlen(field, N));
}

// A name in a zero-filled field: up to its last byte that is not NUL, so that a NUL inside
// is kept with what follows it.
template <std::size_t N>
std::string_view nameText(const char (&field)[N]) {
    std::size_t length = N;
    while (length > 0 && field[length - 1] == '\0') --length;
    return std::string_view(field, length);
}

// Copies text into a field, cut where needed so that the field stays
// terminated and no UTF-8 character is split.
inline void copyText(char* field, std::size_t size, std::string_view text) {
    std::size_t length = std::min(text.size(), size - 1);
    if (length < text.size())
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), length);
}

template <std::size_t N>
void copyText(char (&field)[N], std::string_view text) {
    copyText(field, N, text);
}

// A record as the page prepares it: zero, with the key description "0" and key type -1.
CertificateRecord presetRecord();

}  // namespace cardlayer::certs
