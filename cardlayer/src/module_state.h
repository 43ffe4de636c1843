// Process-wide state of the card layer, shared by its source files.
#pragma once

#include <cstdint>

#include "cardlayer/zemlor.h"

namespace cardlayer {

// Every call into the module happens inside a ModuleCall. While one exists the
// module stays loaded: zemlor_fini refuses new calls, waits for the ones in
// flight to leave, and only then finalises and unloads. Never keep one across
// calls of the layer's functions, and never hold a mutex while calling through it.
class ModuleCall {
  public:
    enum class Kind { Regular, SlotWait };
    explicit ModuleCall(Kind kind = Kind::Regular);
    ~ModuleCall();
    ModuleCall(const ModuleCall&) = delete;
    ModuleCall& operator=(const ModuleCall&) = delete;

    // False when no module is loaded or zemlor_fini has begun.
    explicit operator bool() const { return functions_ != nullptr; }
    CK_FUNCTION_LIST* operator->() const { return functions_; }
    CK_FUNCTION_LIST* functions() const { return functions_; }

  private:
    CK_FUNCTION_LIST* functions_ = nullptr;
    Kind kind_;
};

// True when the loaded module is the maker's own (C_GetInfo manufacturer
// "Brennet"); only such a module has the two card value entries.
bool isMakersModule();

// Card values. With any other module, or without a module, these answer
// CKR_FUNCTION_NOT_SUPPORTED without calling anything.
CK_RV getCardValue(CK_SLOT_ID slot, CK_ULONG type, void* value, CK_ULONG length);
CK_RV setCardValue(CK_SLOT_ID slot, CK_ULONG type, std::uint8_t value);

// The session the layer keeps per slot (0: none). Any CK_SLOT_ID is a key.
CK_SESSION_HANDLE getSlotSession(CK_SLOT_ID slot);
void setSlotSession(CK_SLOT_ID slot, CK_SESSION_HANDLE session);
void clearSlotSession(CK_SLOT_ID slot);

}  // namespace cardlayer
