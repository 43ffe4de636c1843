// The explanatory lines of a PIN's policy, as the page shows them.
#pragma once

#include <cstdint>

#include "bridge/script_value.h"

namespace velanto::bridge {

ScriptValue BuildPinPolicy(std::uint64_t slot, std::int32_t pinType);

}  // namespace velanto::bridge
