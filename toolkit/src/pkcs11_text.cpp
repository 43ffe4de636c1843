#include "toolkit/pkcs11_text.h"

#include <cstring>
#include <limits>
#include <sstream>

extern "C" void copyString(void* destination, const void* source, int32_t length) {
    if (destination == nullptr || source == nullptr || length <= 0) return;
    const char* text = static_cast<const char*>(source);
    int32_t used = length;
    while (used > 0 && text[used - 1] == ' ') --used;
    if (used == 0) used = length;
    // Every byte, a NUL inside among them: the name is data, not a C text to cut.
    std::memcpy(destination, text, static_cast<size_t>(used));
}

extern "C" uint64_t to_size_t(const char* text) {
    constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
    if (text == nullptr) return kNone;
    // Stream extraction of an unsigned type accepts "-1" by wrapping; a handle is never negative.
    std::istringstream in(text);
    in >> std::ws;
    if (in.peek() == '-') return kNone;
    uint64_t value = 0;
    if (!(in >> value)) return kNone;
    return value;
}
