// Process-wide state of the card layer, shared by its source files.
#pragma once

#include <chrono>
#include <cstdint>
#include <new>

#include "cardlayer/zemlor.h"

namespace cardlayer {

// Every call into the module happens inside a ModuleCall. While one exists the
// module stays loaded: zemlor_fini refuses new calls, waits for the ones in
// flight to leave, and only then finalises and unloads. Never keep one across
// calls of the layer's functions, and never hold a mutex while calling through it.
// SlotWait is only for C_WaitForSlotEvent, which C_Finalize itself releases.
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
// CKR_FUNCTION_NOT_SUPPORTED without calling anything. The module is told
// `length` as the size of the buffer; what it writes back there is not read.
CK_RV getCardValue(CK_SLOT_ID slot, CK_ULONG type, void* value, CK_ULONG length);
// The same read, with the length passed through to the module.
CK_RV getCardValueRaw(CK_SLOT_ID slot, CK_ULONG type, CK_ULONG* length, void* value);
CK_RV setCardValue(CK_SLOT_ID slot, CK_ULONG type, std::uint8_t value);

// The session the layer keeps per slot (0: none). Any CK_SLOT_ID is a key.
CK_SESSION_HANDLE getSlotSession(CK_SLOT_ID slot);
void setSlotSession(CK_SLOT_ID slot, CK_SESSION_HANDLE session);
void clearSlotSession(CK_SLOT_ID slot);
// Clears the entry only while it still holds `session` (another thread may
// have put a new one there meanwhile).
void clearSlotSessionIf(CK_SLOT_ID slot, CK_SESSION_HANDLE session);

// For the polled slot wait: sleeps up to `timeout`; false as soon as
// zemlor_fini has begun (or ran) since `generation` was read.
std::uint64_t moduleGeneration();
bool sleepWhileLoaded(std::uint64_t generation, std::chrono::milliseconds timeout);

// Runs the body of a layer function so that no exception leaves it: memory running out
// answers CKR_HOST_MEMORY, anything else CKR_GENERAL_ERROR. What the body holds (its own
// session among it) is released on the way out.
template <typename Body>
CK_RV guardedCall(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// Set by zemlor_setSlotName; null until then.
const char* expectedSlotName();

}  // namespace cardlayer
