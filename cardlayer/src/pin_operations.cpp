// Login, logout, PIN change and unblock on the slot's kept session.
#include <cstring>

#include "module_state.h"

using namespace cardlayer;

namespace {

constexpr CK_FLAGS kSessionFlags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr uint64_t kPolicyFlagBit = CKR_VENDOR_DEFINED;

CK_UTF8CHAR_PTR pinBytes(const char* pin) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin));
}

CK_ULONG pinLength(const char* pin) {
    return static_cast<CK_ULONG>(std::strlen(pin));
}

CK_ULONG triesTypeOfUser(CK_USER_TYPE userType) {
    return userType == CKU_USER ? CV_USER_PIN_TRIES : CV_ADMIN_PIN_TRIES;
}

void readTries(CK_SLOT_ID slot, CK_ULONG triesType, uint64_t* tries) {
    uint64_t count = 0;
    // A card that does not count tries leaves 0; the PIN's own answer is what is reported.
    getCardValue(slot, triesType, &count, sizeof count);
    if (tries != nullptr) *tries = count;
}

// After C_SetPIN or C_InitPIN answered `error`: a reason from the card's PIN
// policy wins; a wrong PIN comes with the tries left.
CK_RV policyCheck(CK_SLOT_ID slot, CK_RV error, CK_ULONG triesType, uint64_t* tries) {
    uint64_t reason = 0;
    if (getCardValue(slot, CV_LAST_POLICY_ERROR, &reason, sizeof reason) == CKR_OK &&
        (reason & ~kPolicyFlagBit) != 0)
        return CKR_VENDOR_DEFINED | reason;
    if (error != CKR_PIN_INCORRECT) return error;
    if (tries != nullptr) *tries = 0;
    readTries(slot, triesType, tries);
    return CKR_PIN_INCORRECT;
}

// C_SetPIN changes the PIN of whoever is logged in on the session (the user's in a public
// session), whatever PIN the caller meant: a change of another role's PIN would spend that
// role's tries, so it is refused before the module sees it.
CK_RV checkRoleOfSession(ModuleCall& call, CK_SESSION_HANDLE session, bool wantsAdmin) {
    bool adminSession = false;
    if (session != 0) {
        CK_SESSION_INFO info{};
        CK_RV rv = call->C_GetSessionInfo(session, &info);
        if (rv != CKR_OK) return rv;
        adminSession = info.state == CKS_RW_SO_FUNCTIONS;
    }
    if (wantsAdmin && !adminSession) return CKR_USER_NOT_LOGGED_IN;
    if (!wantsAdmin && adminSession) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    return CKR_OK;
}

CK_RV openSession(ModuleCall& call, CK_SLOT_ID slot, CK_SESSION_HANDLE* session) {
    return call->C_OpenSession(slot, kSessionFlags, nullptr, nullptr, session);
}

}  // namespace

static CK_RV zemlor_loginBody(CK_SLOT_ID slot, const char* pin, CK_USER_TYPE userType,
                              uint64_t* tries) {
    if (pin == nullptr) return CKR_VENDOR_NULL_ARGUMENT;
    CK_RV rv;
    {
        ModuleCall call;
        if (!call) return CKR_CRYPTOKI_NOT_INITIALIZED;
        CK_SESSION_HANDLE session = 0;
        rv = openSession(call, slot, &session);
        if (rv != CKR_OK) return rv;
        // The new session replaces the kept one, which would otherwise stay open for good.
        const CK_SESSION_HANDLE replaced = getSlotSession(slot);
        setSlotSession(slot, session);
        // A session the module no longer knows needs no closing: the answer does not matter.
        if (replaced != 0 && replaced != session) call->C_CloseSession(replaced);
        // Ends an earlier login of the token, whichever session made it.
        call->C_Logout(session);
        rv = call->C_Login(session, userType, pinBytes(pin), pinLength(pin));
    }
    if (rv != CKR_PIN_INCORRECT) return rv;
    if (tries != nullptr) *tries = 0;
    readTries(slot, triesTypeOfUser(userType), tries);
    return CKR_PIN_INCORRECT;
}

static CK_RV zemlor_logoutBody(CK_SLOT_ID slot) {
    ModuleCall call;
    if (!call) return CKR_OK;
    const CK_SESSION_HANDLE session = getSlotSession(slot);
    CK_SESSION_INFO info{};
    if (call->C_GetSessionInfo(session, &info) != CKR_OK) return CKR_OK;
    // Either way the session goes, and with the token's last session its login.
    call->C_Logout(session);
    call->C_CloseSession(session);
    clearSlotSession(slot);
    return CKR_OK;
}

static CK_RV zemlor_change_pinBody(CK_SLOT_ID slot, const char* currentPin, const char* newPin,
                                   CK_USER_TYPE userType, uint64_t* tries, CK_ULONG reserved,
                                   uint8_t signPin) {
    if (tries != nullptr) *tries = 0;
    if (currentPin == nullptr || newPin == nullptr) return CKR_VENDOR_NULL_ARGUMENT;
    // Without the card values the sign PIN cannot be selected, and C_SetPIN
    // would change the user PIN in its place.
    if (signPin && !isMakersModule()) return CKR_FUNCTION_NOT_SUPPORTED;

    ModuleCall call;
    if (!call) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_SESSION_HANDLE session = getSlotSession(slot);
    // The sign PIN is the user's, whatever type names the tries to read.
    if (CK_RV rv = checkRoleOfSession(call, session, !signPin && userType == CKU_SO); rv != CKR_OK)
        return rv;
    bool openedHere = false;
    if (session == 0) {
        CK_RV rv = openSession(call, slot, &session);
        if (rv != CKR_OK) return rv;
        setSlotSession(slot, session);
        openedHere = true;
    }

    if (signPin) {
        // Unselected, C_SetPIN would change the user PIN in the sign PIN's place.
        if (CK_RV rv = setCardValue(slot, CV_SIGN_PIN, 1); rv != CKR_OK) return rv;
        CK_RV rv = call->C_SetPIN(session, pinBytes(currentPin), pinLength(currentPin),
                                  pinBytes(newPin), pinLength(newPin));
        if (rv == CKR_OK) return setCardValue(slot, CV_SIGN_PIN, 0);
        return policyCheck(slot, rv, triesTypeOfUser(userType), tries);
    }

    CK_RV rv = call->C_SetPIN(session, pinBytes(currentPin), pinLength(currentPin),
                              pinBytes(newPin), pinLength(newPin));
    if (rv == CKR_OK) {
        // The PIN is changed; the session was only for that, whatever closing it answers.
        if (openedHere) {
            call->C_CloseSession(session);
            clearSlotSession(slot);
        }
        return CKR_OK;
    }
    rv = policyCheck(slot, rv, triesTypeOfUser(userType), tries);
    if (rv == CKR_PIN_INCORRECT && openedHere) {
        call->C_CloseSession(session);
        clearSlotSession(slot);
    }
    return rv;
}

static CK_RV zemlor_Unblock_pinBody(CK_SLOT_ID slot, const char* newPin, int32_t forceChange,
                                    uint64_t* tries, CK_ULONG reserved, int32_t signPin) {
    if (tries != nullptr) *tries = 0;
    if (newPin == nullptr) return CKR_VENDOR_NULL_ARGUMENT;
    // What a module without the card values cannot do is refused before the
    // reset, which would otherwise hit the user PIN or be reported as failed.
    if ((signPin || forceChange) && !isMakersModule()) return CKR_FUNCTION_NOT_SUPPORTED;

    ModuleCall call;
    if (!call) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const CK_SESSION_HANDLE session = getSlotSession(slot);
    // Unselected, C_InitPIN would re-set the user PIN in the sign PIN's place.
    if (signPin) {
        if (CK_RV rv = setCardValue(slot, CV_SIGN_PIN, 1); rv != CKR_OK) return rv;
    }
    CK_RV rv = call->C_InitPIN(session, pinBytes(newPin), pinLength(newPin));
    if (rv != CKR_OK) return policyCheck(slot, rv, CV_ADMIN_PIN_TRIES, tries);

    if (signPin) {
        // The selection is withdrawn either way; a forced change that did not take is the answer.
        const CK_RV forced = forceChange ? setCardValue(slot, CV_FORCE_PIN_CHANGE, 1) : CKR_OK;
        const CK_RV withdrawn = setCardValue(slot, CV_SIGN_PIN, 0);
        return forced != CKR_OK ? forced : withdrawn;
    }
    if (forceChange) return setCardValue(slot, CV_FORCE_PIN_CHANGE, 1);
    return CKR_OK;
}

// No exception leaves the layer: each entry answers a code instead.
extern "C" CK_RV zemlor_login(CK_SLOT_ID slot, const char* pin, CK_USER_TYPE userType,
                              uint64_t* tries) {
    return guardedCall([&] { return zemlor_loginBody(slot, pin, userType, tries); });
}

extern "C" CK_RV zemlor_logout(CK_SLOT_ID slot) {
    return guardedCall([&] { return zemlor_logoutBody(slot); });
}

extern "C" CK_RV zemlor_change_pin(CK_SLOT_ID slot, const char* currentPin, const char* newPin,
                                   CK_USER_TYPE userType, uint64_t* tries, CK_ULONG reserved,
                                   uint8_t signPin) {
    return guardedCall([&] {
        return zemlor_change_pinBody(slot, currentPin, newPin, userType, tries, reserved, signPin);
    });
}

extern "C" CK_RV zemlor_Unblock_pin(CK_SLOT_ID slot, const char* newPin, int32_t forceChange,
                                    uint64_t* tries, CK_ULONG reserved, int32_t signPin) {
    return guardedCall([&] {
        return zemlor_Unblock_pinBody(slot, newPin, forceChange, tries, reserved, signPin);
    });
}
