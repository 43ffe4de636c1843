// Setting a token up: its first (or a new) initialisation, the first user PIN, and what an
// initialisation would erase.
#include <cstring>

#include "cardlayer/zemlor.h"
#include "cert_objects.h"
#include "module_state.h"

using cardlayer::certs::findAll;
using cardlayer::certs::OwnSession;

namespace cardlayer {
namespace {

constexpr std::size_t kLabelWidth = 32;

// The label as CK_TOKEN_INFO holds it: blank-padded to 32 bytes. False when it does not
// fit, or holds a control character.
bool paddedLabel(const char* label, CK_UTF8CHAR out[kLabelWidth]) {
    std::size_t length = std::strlen(label);
    if (length > kLabelWidth) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(label[i]) < 0x20 || label[i] == 0x7f) return false;
    std::memset(out, ' ', kLabelWidth);
    std::memcpy(out, label, length);
    return true;
}

CK_RV initToken(CK_SLOT_ID slot, const char* soPin, const char* label) {
    if (!soPin || !label) return CKR_VENDOR_NULL_ARGUMENT;
    CK_UTF8CHAR padded[kLabelWidth];
    if (!paddedLabel(label, padded)) return CKR_ARGUMENTS_BAD;
    ModuleCall f;
    if (!f) return CKR_VENDOR_NOT_LOADED;
    if (!f->C_InitToken) return CKR_FUNCTION_NOT_SUPPORTED;
    // The module refuses while any session of ours is open on the token; its login goes too.
    if (CK_SESSION_HANDLE kept = getSlotSession(slot); kept != CK_INVALID_HANDLE) {
        clearSlotSessionIf(slot, kept);
        f->C_CloseSession(kept);
    }
    if (f->C_CloseAllSessions) f->C_CloseAllSessions(slot);
    auto* pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(soPin));
    return f->C_InitToken(slot, pin, std::strlen(soPin), padded);
}

CK_RV initUserPin(CK_SLOT_ID slot, const char* soPin, const char* userPin) {
    if (!userPin) return CKR_VENDOR_NULL_ARGUMENT;
    ModuleCall f;
    if (!f) return CKR_VENDOR_NOT_LOADED;
    auto* fresh = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(userPin));
    const CK_ULONG freshLength = std::strlen(userPin);
    if (!soPin) {
        // The administrator is logged in through the layer's own session.
        CK_SESSION_HANDLE kept = getSlotSession(slot);
        if (kept == CK_INVALID_HANDLE) return CKR_USER_NOT_LOGGED_IN;
        return f->C_InitPIN(kept, fresh, freshLength);
    }
    OwnSession session(f.functions(), slot);
    if (session.opened() != CKR_OK) return session.opened();
    auto* pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(soPin));
    CK_RV rv = f->C_Login(session.handle(), CKU_SO, pin, std::strlen(soPin));
    const bool alreadyIn = rv == CKR_USER_ALREADY_LOGGED_IN;
    if (rv != CKR_OK && !alreadyIn) return rv;
    rv = f->C_InitPIN(session.handle(), fresh, freshLength);
    // An administrator login that was there before stays.
    if (!alreadyIn) f->C_Logout(session.handle());
    return rv;
}

CK_RV countTokenObjects(CK_SLOT_ID slot, uint32_t* count) {
    if (!count) return CKR_VENDOR_NULL_ARGUMENT;
    ModuleCall f;
    if (!f) return CKR_VENDOR_NOT_LOADED;
    CK_SESSION_HANDLE session = getSlotSession(slot);
    OwnSession own(f.functions(), slot);
    if (session == CK_INVALID_HANDLE) {
        if (own.opened() != CKR_OK) return own.opened();
        session = own.handle();
    }
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE onToken = {CKA_TOKEN, &yes, sizeof yes};
    CK_RV rv = CKR_OK;
    auto found = findAll(f.functions(), session, &onToken, 1, &rv);
    if (rv != CKR_OK) return rv;
    *count = static_cast<uint32_t>(found.size());
    return CKR_OK;
}

}  // namespace
}  // namespace cardlayer

extern "C" CK_RV zemlor_InitToken(CK_SLOT_ID slot, const char* soPin, const char* label) {
    return cardlayer::guardedCall([&] { return cardlayer::initToken(slot, soPin, label); });
}

extern "C" CK_RV zemlor_InitUserPin(CK_SLOT_ID slot, const char* soPin, const char* userPin) {
    return cardlayer::guardedCall([&] { return cardlayer::initUserPin(slot, soPin, userPin); });
}

extern "C" CK_RV zemlor_CountTokenObjects(CK_SLOT_ID slot, uint32_t* count) {
    return cardlayer::guardedCall([&] { return cardlayer::countTokenObjects(slot, count); });
}
