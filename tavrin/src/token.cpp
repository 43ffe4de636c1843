#include "token.h"

namespace tavrin {

std::array<uint8_t, 12> Token::pinCapabilities() const {
    std::array<uint8_t, 12> caps{};
    caps[0] = pinpad ? 1 : 0;   // the user PIN is entered on the reader
    caps[7] = bio ? 1 : 0;      // fingerprint
    caps[11] = pinpad ? 1 : 0;  // the reader offers secure PIN entry
    return caps;
}

}  // namespace tavrin
