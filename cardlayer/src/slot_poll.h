// The slot wait for modules that cannot block in C_WaitForSlotEvent.
#pragma once

#include "cardlayer/zemlor.h"

namespace cardlayer {

// Forgets what the polling has seen (a new module, or none).
void resetSlotPolling();

}  // namespace cardlayer
