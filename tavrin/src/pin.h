// PIN hashing, the policy check of a new PIN, and the history it keeps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "token.h"

namespace tavrin {

PinHash HashPin(const uint8_t* pin, size_t len);
bool PinMatches(const PinHash& stored, const uint8_t* pin, size_t len);

// A fresh PIN record (tries full, history empty) for the given value.
Pin MakePin(const uint8_t* pin, size_t len, uint32_t maxTries, std::optional<PolicyRecord> policy);

enum class PinChange { kChange, kUnblock };

// Reason code of tavrin_ext.h (TAVRIN_POLICY_*), 0 when the policy allows the new PIN.
unsigned long CheckPinPolicy(const Pin& target, const uint8_t* pin, size_t len, PinChange kind);
// Same rules without history and bans, for a PIN that has no record yet.
unsigned long CheckPinComposition(const PolicyRecord& policy, const uint8_t* pin, size_t len);

// Makes the new value current: tries full, earlier value into the history the policy asks for.
void ReplacePin(Pin& target, const uint8_t* pin, size_t len);

// Policy form 1 or 2, or 0 when the record asks nothing.
int PolicyForm(const std::optional<PolicyRecord>& policy);

}  // namespace tavrin
