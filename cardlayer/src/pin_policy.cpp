// The card's policies for its three PINs.
#include <cstring>
#include <mutex>

#include "module_state.h"

using namespace cardlayer;

namespace {

constexpr std::size_t kFormBytes = 2;

struct PolicyState {
    std::mutex mutex;
    PinPolicyRecord userPinPolicy{};
    PinPolicyRecord adminPinPolicy{};
    PinPolicyRecord signPinPolicy{};
};

PolicyState& policies() {
    static PolicyState instance;
    return instance;
}

struct FormFlags {
    bool full = false;
    bool basic = false;
};

// A failed read leaves the held record as it was and sets no flag.
CK_RV readPolicy(CK_SLOT_ID slot, CK_ULONG type, PinPolicyRecord PolicyState::*held,
                 FormFlags& flags) {
    PinPolicyRecord record{};
    CK_RV rv = getCardValue(slot, type, &record, sizeof record);
    if (rv != CKR_OK) return rv;
    flags.full = record.form == 1;
    flags.basic = record.form == 2;
    PolicyState& p = policies();
    std::lock_guard lock(p.mutex);
    p.*held = record;
    return rv;
}

}  // namespace

extern "C" CK_RV zemlor_UpdatePinPolicy(CK_SLOT_ID slot, uint8_t* policyKind) {
    FormFlags user, admin, sign;
    readPolicy(slot, CV_USER_PIN_POLICY, &PolicyState::userPinPolicy, user);
    readPolicy(slot, CV_ADMIN_PIN_POLICY, &PolicyState::adminPinPolicy, admin);
    CK_RV rv = readPolicy(slot, CV_SIGN_PIN_POLICY, &PolicyState::signPinPolicy, sign);
    if (policyKind != nullptr) {
        if (user.full || admin.full || sign.full) *policyKind = 1;
        if (user.basic || admin.basic || sign.basic) *policyKind = 2;
    }
    return rv;
}

extern "C" void zemlor_GetAppletPinPolicy(CK_SLOT_ID slot, int32_t pinType,
                                          PinPolicyRecord* record) {
    if (record == nullptr) return;
    PolicyState& p = policies();
    std::lock_guard lock(p.mutex);
    const PinPolicyRecord& held = pinType == 1   ? p.userPinPolicy
                                  : pinType == 0 ? p.adminPinPolicy
                                                 : p.signPinPolicy;
    // The form stays the caller's.
    std::memcpy(reinterpret_cast<unsigned char*>(record) + kFormBytes,
                reinterpret_cast<const unsigned char*>(&held) + kFormBytes,
                sizeof held - kFormBytes);
}

extern "C" CK_RV GetCardPinPolicy(CK_SLOT_ID slot, CK_ULONG index, void* value, CK_ULONG* length) {
    static constexpr CK_ULONG kTypes[] = {CV_ADMIN_PIN_POLICY, CV_USER_PIN_POLICY,
                                          CV_SIGN_PIN_POLICY};
    if (index >= sizeof kTypes / sizeof kTypes[0]) return static_cast<CK_RV>(-2);
    if (value == nullptr || length == nullptr) return CKR_VENDOR_NULL_ARGUMENT;
    return getCardValueRaw(slot, kTypes[index], length, value);
}

extern "C" CK_RV zemlor_getPolicyErrorMessage(CK_SLOT_ID slot) {
    uint64_t reason = 0;
    if (getCardValue(slot, CV_LAST_POLICY_ERROR, &reason, sizeof reason) != CKR_OK || reason == 0)
        return CKR_VENDOR_DEFINED;
    return CKR_VENDOR_DEFINED | reason;
}
