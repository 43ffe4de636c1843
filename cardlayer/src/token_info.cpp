// What the token in a slot is, and the state of its PINs.
#include <cstdio>
#include <cstring>

#include "module_state.h"
#include "toolkit/pkcs11_text.h"

using namespace cardlayer;

namespace {

constexpr std::size_t kPinCapabilitiesSize = 12;

uint8_t pinState(CK_FLAGS flags, CK_FLAGS countLow, CK_FLAGS finalTry, CK_FLAGS locked) {
    if (flags & locked) return ZEMLOR_PIN_STATE_LOCKED;
    if (flags & finalTry) return ZEMLOR_PIN_STATE_FINAL_TRY;
    if (flags & countLow) return ZEMLOR_PIN_STATE_COUNT_LOW;
    return ZEMLOR_PIN_STATE_NORMAL;
}

CK_ULONG triesTypeOf(int32_t pinType) {
    if (pinType == 1) return CV_USER_PIN_TRIES;
    if (pinType == 0) return CV_ADMIN_PIN_TRIES;
    return CV_SIGN_PIN_TRIES;
}

}  // namespace

extern "C" CK_RV zemlor_get_tokenInfo(CK_SLOT_ID slot, TokenSummary* summary) {
    if (summary == nullptr) return CKR_VENDOR_NULL_ARGUMENT;
    CK_TOKEN_INFO info{};
    {
        ModuleCall call;
        if (!call) return CKR_CRYPTOKI_NOT_INITIALIZED;
        CK_RV rv = call->C_GetTokenInfo(slot, &info);
        if (rv != CKR_OK) return rv;
    }

    std::memset(summary->tokenName, 0, sizeof summary->tokenName);
    copyString(summary->tokenName, info.label, sizeof info.label);
    char version[sizeof summary->firmwareVersion] = {};
    std::snprintf(version, sizeof version, "v%u.%u", info.firmwareVersion.major,
                  info.firmwareVersion.minor);
    std::memset(summary->firmwareVersion, 0, sizeof summary->firmwareVersion);
    copyString(summary->firmwareVersion, version, 32);
    std::memset(summary->serialNumber, 0, sizeof summary->serialNumber);
    copyString(summary->serialNumber, info.serialNumber, sizeof info.serialNumber);
    summary->tokenFlags = info.flags;
    std::memset(summary->manufacturer, 0, sizeof summary->manufacturer);
    copyString(summary->manufacturer, info.manufacturerID, sizeof info.manufacturerID);
    std::memset(summary->model, 0, sizeof summary->model);
    copyString(summary->model, info.model, sizeof info.model);
    summary->hardwareVersion = info.hardwareVersion;
    summary->firmwareVersionNumber = info.firmwareVersion;

    summary->hasUserPIN = (info.flags & CKF_LOGIN_REQUIRED) != 0;
    summary->userPinTriesReported = false;
    if (summary->hasUserPIN) {
        uint64_t tries = 0;
        summary->userPinTriesReported =
            getCardValue(slot, CV_USER_PIN_TRIES, &tries, sizeof tries) == CKR_OK;
        summary->userPinRetry = tries;
    }

    // Card values the token does not give leave their fields 0 (no sign PIN, no tries).
    uint64_t signPin = 0;
    getCardValue(slot, CV_SIGN_PIN, &signPin, sizeof signPin);
    summary->hasSignPIN = (signPin & 1) != 0;
    summary->sigPinRetry = 0;
    summary->mustChangeSignPin = 0;
    if (summary->hasSignPIN) {
        uint64_t tries = 0;
        getCardValue(slot, CV_SIGN_PIN_TRIES, &tries, sizeof tries);
        summary->sigPinRetry = tries;
        uint64_t mustChange = 0;
        getCardValue(slot, CV_SIGN_PIN_MUST_CHANGE, &mustChange, sizeof mustChange);
        summary->mustChangeSignPin = static_cast<uint8_t>(mustChange & 0xFF);
    }

    summary->hasAdminPIN = false;
    uint64_t adminTries = 0;
    if (getCardValue(slot, CV_ADMIN_PIN_TRIES, &adminTries, sizeof adminTries) == CKR_OK) {
        summary->hasAdminPIN = true;
        summary->adminPinRetry = adminTries;
    }
    summary->adminPinTriesReported = summary->hasAdminPIN;

    uint8_t bio = 0;
    getCardValue(slot, CV_BIO_PRESENT, &bio, sizeof bio);
    summary->hasBio = bio;

    uint8_t caps[kPinCapabilitiesSize] = {};
    getCardValue(slot, CV_PIN_CAPABILITIES, caps, sizeof caps);
    summary->isSecurePinUser = caps[0];
    summary->bioTypeFlags = (caps[7] & 1u) | ((caps[8] & 1u) << 1) | ((caps[9] & 1u) << 2);

    summary->tokenInitialized = (info.flags & CKF_TOKEN_INITIALIZED) != 0;
    summary->userPinState =
        pinState(info.flags, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED);
    summary->userPinToBeChanged = (info.flags & CKF_USER_PIN_TO_BE_CHANGED) != 0;
    summary->adminPinState =
        pinState(info.flags, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED);
    summary->adminPinToBeChanged = (info.flags & CKF_SO_PIN_TO_BE_CHANGED) != 0;
    return CKR_OK;
}

extern "C" CK_RV zemlor_GetPinLengthLimits(CK_SLOT_ID slot, CK_ULONG* minLength,
                                           CK_ULONG* maxLength) {
    if (minLength == nullptr || maxLength == nullptr) return CKR_VENDOR_NULL_ARGUMENT;
    ModuleCall call;
    if (!call) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_TOKEN_INFO info{};
    CK_RV rv = call->C_GetTokenInfo(slot, &info);
    if (rv != CKR_OK) return rv;
    *minLength = info.ulMinPinLen;
    *maxLength = info.ulMaxPinLen;
    return CKR_OK;
}

extern "C" CK_RV zemlor_GetRemainingtries(CK_SLOT_ID slot, int32_t pinType, uint64_t* count) {
    if (count == nullptr) return CKR_VENDOR_NULL_ARGUMENT;
    return getCardValue(slot, triesTypeOf(pinType), count, sizeof *count);
}

extern "C" CK_RV zemlor_GetFreePinTrials(CK_SLOT_ID slot, CK_USER_TYPE userType, uint64_t* count) {
    if (count == nullptr) return CKR_VENDOR_NULL_ARGUMENT;
    *count = 0;
    const CK_ULONG type = userType == CKU_USER ? CV_USER_PIN_TRIES : CV_ADMIN_PIN_TRIES;
    return getCardValue(slot, type, count, sizeof *count);
}

extern "C" CK_RV zemlor_getCardSecurePinCapabilities(CK_SLOT_ID slot, uint64_t* result) {
    uint8_t caps[kPinCapabilitiesSize] = {};
    CK_RV rv = getCardValue(slot, CV_PIN_CAPABILITIES, caps, sizeof caps);
    if (rv != CKR_OK) return rv;
    if (result != nullptr) *result = caps[11] & 1u;
    return CKR_OK;
}

extern "C" CK_RV zemlor_get_pinstate(CK_SLOT_ID slot, CK_FLAGS* flags) {
    if (flags == nullptr) return CKR_VENDOR_NULL_ARGUMENT;
    ModuleCall call;
    if (!call) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_SLOT_INFO slotInfo{};
    CK_RV rv = call->C_GetSlotInfo(slot, &slotInfo);
    if (rv != CKR_OK) return rv;
    // Without an expected name nothing can match.
    const char* expected = expectedSlotName();
    if (expected == nullptr ||
        std::memcmp(slotInfo.slotDescription, expected, sizeof slotInfo.slotDescription) != 0)
        return CKR_VENDOR_SLOT_MISMATCH;
    CK_TOKEN_INFO tokenInfo{};
    rv = call->C_GetTokenInfo(slot, &tokenInfo);
    if (rv != CKR_OK) return rv;
    *flags = tokenInfo.flags;
    return CKR_OK;
}

extern "C" uint64_t zemlor_getAuxiliaryPinAndStatus(CK_SLOT_ID slot) {
    uint64_t value = 0;
    if (getCardValue(slot, CV_SIGN_PIN, &value, sizeof value) != CKR_OK) return 0;
    return value;
}

extern "C" CK_RV zemlor_setUsingAuxiliaryPin(CK_SLOT_ID slot, uint8_t useSignPin) {
    return setCardValue(slot, CV_SIGN_PIN, useSignPin);
}

extern "C" CK_RV zemlor_pins_initialized(void) {
    return CKR_OK;
}
