// The exported function list: the standard entries, then the two card value entries.
#include "entries.h"
#include "module_state.h"

namespace {

// Entries the stand-in does not implement: every signature answers the same, after the
// check that the library is initialised, as the standard has every function do first.
CK_RV NotSupported() {
    return tavrin::Enter(false, [](tavrin::State&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

// Makes a function of whatever signature a place in the list calls for; the arguments are ignored.
// Unsupported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE>, for example, is a function of exactly the type
// that C_DigestKey has, so it fits without a cast.
template <typename... Args>
CK_RV Unsupported(Args...) {
    return NotSupported();
}

// Declared ahead of its body because the two need each other: kFunctions holds this function's
// address, and the body returns the address of kFunctions.
CK_RV GetFunctionListEntry(CK_FUNCTION_LIST_PTR_PTR list);

// The initialiser goes by position, so the order must be that of the members of the standard
// structure, with the two card value entries after its closing brace. The compiler notices a
// misplaced entry only where the types differ: GetFunctionStatus and CancelFunction, or two of the
// neighbouring five-argument Unsupported entries, could change places unnoticed. The leading {2,
// 40} is the interface version, the same that GetInfo reports.
const TAVRIN_FUNCTION_LIST kFunctions = {
    {
        {2, 40},
        tavrin::Initialize,
        tavrin::Finalize,
        tavrin::GetInfo,
        GetFunctionListEntry,
        tavrin::GetSlotList,
        tavrin::GetSlotInfo,
        tavrin::GetTokenInfo,
        tavrin::GetMechanismList,
        tavrin::GetMechanismInfo,
        tavrin::InitToken,
        tavrin::InitPIN,
        tavrin::SetPIN,
        tavrin::OpenSession,
        tavrin::CloseSession,
        tavrin::CloseAllSessions,
        tavrin::GetSessionInfo,
        Unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>,  // C_GetOperationState
        Unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                    CK_OBJECT_HANDLE>,  // C_SetOperationState
        tavrin::Login,
        tavrin::Logout,
        tavrin::CreateObject,
        Unsupported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                    CK_OBJECT_HANDLE_PTR>,  // C_CopyObject
        tavrin::DestroyObject,
        tavrin::GetObjectSize,
        tavrin::GetAttributeValue,
        tavrin::SetAttributeValue,
        tavrin::FindObjectsInit,
        tavrin::FindObjects,
        tavrin::FindObjectsFinal,
        tavrin::EncryptInit,
        tavrin::Encrypt,
        Unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,
        Unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>,  // C_EncryptFinal
        tavrin::DecryptInit,
        tavrin::Decrypt,
        Unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,
        Unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR>,  // C_DecryptFinal
        tavrin::DigestInit,
        tavrin::Digest,
        tavrin::DigestUpdate,
        Unsupported<CK_SESSION_HANDLE, CK_OBJECT_HANDLE>,  // C_DigestKey
        tavrin::DigestFinal,
        tavrin::SignInit,
        tavrin::Sign,
        tavrin::SignUpdate,
        tavrin::SignFinal,
        Unsupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>,  // C_SignRecoverInit
        Unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,
        tavrin::VerifyInit,
        tavrin::Verify,
        tavrin::VerifyUpdate,
        tavrin::VerifyFinal,
        Unsupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE>,
        Unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,
        Unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,
        Unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,
        Unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,
        Unsupported<CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR>,
        Unsupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                    CK_OBJECT_HANDLE_PTR>,  // C_GenerateKey
        tavrin::GenerateKeyPair,
        Unsupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                    CK_BYTE_PTR, CK_ULONG_PTR>,  // C_WrapKey
        Unsupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                    CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR>,  // C_UnwrapKey
        Unsupported<CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                    CK_ULONG, CK_OBJECT_HANDLE_PTR>,  // C_DeriveKey
        tavrin::SeedRandom,
        tavrin::GenerateRandom,
        tavrin::GetFunctionStatus,
        tavrin::CancelFunction,
        tavrin::WaitForSlotEvent,
    },
    tavrin::GetCardValue,
    tavrin::SetCardValue,
};

// Does not go through Enter, unlike the unsupported entries, because a host needs the list before
// it can find and call C_Initialize. The pointer handed out refers to static storage, so it stays
// good while the module is loaded and the caller frees nothing. The cast only suits the standard's
// non-const type; the table itself is constant and must not be written to.
CK_RV GetFunctionListEntry(CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    *list = const_cast<CK_FUNCTION_LIST_PTR>(&kFunctions.standard);
    return CKR_OK;
}

}  // namespace

// C linkage keeps the name unmangled so that a host can look it up with dlsym, and the visibility
// attribute exports it even when the build hides symbols by default. The host reaches the other
// entries through the list.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR list) {
    return GetFunctionListEntry(list);
}
