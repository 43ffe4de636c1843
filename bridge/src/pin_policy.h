// The explanatory lines of a PIN's policy, as the page shows them: read from the card on the
// operation thread, written in the user's language on the renderer thread.
#pragma once

#include <cstdint>

#include "bridge/script_value.h"
#include "cardlayer/zemlor.h"

namespace velanto::bridge {

struct PinPolicyFacts {
    std::uint8_t kind = 0;  // 1 or 2: the card's own policy, in record
    PinPolicyRecord record{};
    std::uint64_t tries = 0;
    bool triesKnown = false;
    CK_ULONG minLength = 0;
    CK_ULONG maxLength = 0;
    bool lengthsKnown = false;
};

PinPolicyFacts ReadPinPolicy(std::uint64_t slot, std::int32_t pinType);
ScriptValue PinPolicyLines(const PinPolicyFacts& facts);
// What the lines say in numbers, for the page to check a new PIN before it is sent:
// {minLength, maxLength, allowedCharSets, mandatoryCharSets, oneOfEach}, a limit the card does
// not give being null (character sets: 0, no rule).
ScriptValue PinPolicyLimits(const PinPolicyFacts& facts);

}  // namespace velanto::bridge
