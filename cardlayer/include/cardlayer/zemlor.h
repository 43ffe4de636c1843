/* Card access layer: every operation on the token goes through the PKCS#11
 * module that this layer loads at run time. Plain functions with C linkage;
 * records are filled into memory that the caller owns. */
#ifndef CARDLAYER_ZEMLOR_H
#define CARDLAYER_ZEMLOR_H

#include <p11-kit/pkcs11.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The layer's own answers. The load failure keeps the value of the earlier
 * PKCS#11 revision (439) that callers and the page already know. */
#undef CKR_LIBRARY_LOAD_FAILED
#define CKR_LIBRARY_LOAD_FAILED 0x1B7UL
#define CKR_VENDOR_NOT_LOADED 0x8000000EUL
#define CKR_VENDOR_NULL_ARGUMENT 0x8000000DUL
#define CKR_VENDOR_SLOT_MISMATCH 0x80000008UL

/* Card value types read and written through the maker's extension entries. */
#ifndef CV_FORCE_PIN_CHANGE
#define CV_FORCE_PIN_CHANGE 4UL
#endif
#ifndef CV_SIGN_PIN_MUST_CHANGE
#define CV_SIGN_PIN_MUST_CHANGE 5UL
#endif
#ifndef CV_PIN_CAPABILITIES
#define CV_PIN_CAPABILITIES 12UL
#endif
#ifndef CV_USER_PIN_TRIES
#define CV_USER_PIN_TRIES 14UL
#endif
#ifndef CV_ADMIN_PIN_TRIES
#define CV_ADMIN_PIN_TRIES 15UL
#endif
#ifndef CV_USER_PIN_POLICY
#define CV_USER_PIN_POLICY 42UL
#endif
#ifndef CV_ADMIN_PIN_POLICY
#define CV_ADMIN_PIN_POLICY 43UL
#endif
#ifndef CV_LAST_POLICY_ERROR
#define CV_LAST_POLICY_ERROR 44UL
#endif
#ifndef CV_SIGN_PIN
#define CV_SIGN_PIN 51UL
#endif
#ifndef CV_SIGN_PIN_POLICY
#define CV_SIGN_PIN_POLICY 52UL
#endif
#ifndef CV_SIGN_PIN_TRIES
#define CV_SIGN_PIN_TRIES 53UL
#endif
#ifndef CV_BIO_PRESENT
#define CV_BIO_PRESENT 55UL
#endif

/* One slot with a token. Texts are zero-filled, then copied without their
 * trailing blanks; a text that fills its width has no terminator. */
/* The token's names in these records are copied byte for byte into fields zero-filled past
 * them: a NUL inside a name is part of it, and the name ends at the field's last byte that is
 * not NUL. */
typedef struct SlotEntry {
    CK_SLOT_ID slotID;
    char slotName[64];
    char tokenName[64];    /* at most the first 32 are filled */
    char serialNumber[17]; /* the token's serial number; at most 16 are filled */
    bool tokenInitialized; /* CKF_TOKEN_INITIALIZED: a blank token has no PINs or objects yet */
} SlotEntry;

/* A PIN's state as the standard token flags tell it, on any module; the most
 * severe flag wins. */
#define ZEMLOR_PIN_STATE_NORMAL 0
#define ZEMLOR_PIN_STATE_COUNT_LOW 1 /* CKF_..._PIN_COUNT_LOW */
#define ZEMLOR_PIN_STATE_FINAL_TRY 2 /* CKF_..._PIN_FINAL_TRY */
#define ZEMLOR_PIN_STATE_LOCKED 3    /* CKF_..._PIN_LOCKED */

typedef struct TokenSummary {
    char tokenName[64];       /* at most 32 characters */
    char firmwareVersion[64]; /* "v<major>.<minor>" */
    char serialNumber[16];    /* not terminated when it has 16 characters */
    bool hasUserPIN;
    uint64_t userPinRetry; /* written only when hasUserPIN */
    bool hasSignPIN;
    uint64_t sigPinRetry;
    uint8_t mustChangeSignPin;
    bool hasAdminPIN;
    uint64_t adminPinRetry; /* written only when hasAdminPIN */
    uint8_t hasBio;
    CK_FLAGS tokenFlags;
    uint8_t isSecurePinUser;
    uint64_t bioTypeFlags;
    bool tokenInitialized;
    /* Whether userPinRetry and adminPinRetry are counts the card gave (the
     * maker's card values); other modules report only the flags' states. */
    bool userPinTriesReported;
    uint8_t userPinState; /* ZEMLOR_PIN_STATE_* */
    bool userPinToBeChanged;
    bool adminPinTriesReported;
    uint8_t adminPinState;
    bool adminPinToBeChanged;
    /* CK_TOKEN_INFO's maker and model, without their trailing blanks, and its versions. */
    char manufacturer[33]; /* at most 32 characters, terminated */
    char model[17];        /* at most 16 characters, terminated */
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersionNumber;
} TokenSummary;

/* The card's 22-byte policy of one PIN, byte for byte as the card value
 * delivers it. */
typedef struct PinPolicyRecord {
    uint16_t form; /* 1 full policy, 2 basic policy, other: none */
    uint8_t reserved2;
    uint8_t minLength;
    uint8_t maxLength;
    uint8_t allowedCharSets;
    uint8_t oneOfEachMarker;
    uint8_t mandatoryCharSets;
    uint8_t firstCompositionValue;
    uint8_t secondCompositionValue;
    uint8_t adjacencyMarker;
    uint8_t historyValue;
    uint8_t unblockMarker;
    uint8_t maxSequenceValue;
    uint8_t maxAdjacentValue;
    uint8_t reserved15[2];
    uint8_t changeMarker;
    uint8_t forcedChangeMarker;
    uint8_t reserved19;
    uint16_t reserved20;
} PinPolicyRecord;

#ifdef __cplusplus
static_assert(sizeof(PinPolicyRecord) == 22, "policy record is 22 bytes");
#else
_Static_assert(sizeof(PinPolicyRecord) == 22, "policy record is 22 bytes");
#endif

/* Character set bits of allowedCharSets and mandatoryCharSets. */
#define PIN_CHARSET_DIGITS 0x01
#define PIN_CHARSET_UPPER 0x02
#define PIN_CHARSET_LOWER 0x04
#define PIN_CHARSET_SYMBOLS 0x08
#define PIN_CHARSET_EXTENDED 0x10
#define PIN_CHARSET_LETTERS 0x20

/* Module binding and slots. */
/* The module for the following zemlor_init calls, before any configuration;
 * null or empty returns to the configured choice. The text is copied. */
void zemlor_setModulePath(const char* path);
/* The module zemlor_init loads now: the path set above, else the configuration
 * file ("module", then "lib"), else the maker's module at its default path
 * when it is there, else p11-kit's proxy. False when the path does not fit. */
bool zemlor_chooseModule(char* path, size_t size);
CK_RV zemlor_init(void);
CK_RV zemlor_fini(void);

/* The rule of the order that chose the module (ModuleReport.rule). */
#define ZEMLOR_MODULE_RULE_COMMAND_LINE 1  /* zemlor_setModulePath: --module */
#define ZEMLOR_MODULE_RULE_CONFIG_MODULE 2 /* the configuration's "module" */
#define ZEMLOR_MODULE_RULE_CONFIG_LIB 3    /* the configuration's "lib" folder */
#define ZEMLOR_MODULE_RULE_DEFAULT 4       /* the maker's module at its default path */
#define ZEMLOR_MODULE_RULE_P11KIT_PROXY 5  /* p11-kit's proxy */

/* What the last zemlor_init made of the module (ModuleReport.outcome). */
#define ZEMLOR_LOAD_OK 0
#define ZEMLOR_LOAD_PATH_TOO_LONG 1
#define ZEMLOR_LOAD_MISSING 2               /* no such file */
#define ZEMLOR_LOAD_NOT_LOADABLE 3          /* the loader refuses the file */
#define ZEMLOR_LOAD_NOT_PKCS11 4            /* no C_GetFunctionList */
#define ZEMLOR_LOAD_FUNCTION_LIST_REFUSED 5 /* C_GetFunctionList answered code */
#define ZEMLOR_LOAD_INITIALIZE_REFUSED 6    /* C_Initialize answered code */
#define ZEMLOR_LOAD_NOT_TRIED 7

typedef struct ModuleReport {
    char path[1024];       /* the module chosen */
    char configFile[1024]; /* the configuration file of the rules that come from one */
    uint8_t rule;          /* ZEMLOR_MODULE_RULE_* */
    uint8_t outcome;       /* ZEMLOR_LOAD_* */
    CK_RV code;            /* the refused call's answer */
    bool infoKnown;        /* C_GetInfo answered: the four fields below */
    char manufacturer[33]; /* without trailing blanks */
    char description[33];
    CK_VERSION libraryVersion;
    CK_VERSION cryptokiVersion;
} ModuleReport;

/* The module of the last zemlor_init and what became of it; before any, and after
 * zemlor_fini, the module that zemlor_init would load now, with ZEMLOR_LOAD_NOT_TRIED. */
void zemlor_getModuleReport(ModuleReport* report);
/* Every slot with a token, however many. With entries null, *count gets their
 * number. With entries, *count on entry is the number of entries the array
 * holds (0 or less: 16); on return it is the number of slots with a token,
 * and CKR_BUFFER_TOO_SMALL says that the array held fewer (those are filled).
 * A slot whose token cannot be read is left out of the filled list. */
CK_RV zemlor_getReaderList(int32_t* count, SlotEntry* entries);
/* Blocks until a slot changes (flags without CKF_DONT_BLOCK) or until
 * zemlor_fini; a module without a blocking wait is polled once a second. */
CK_RV zemlor_wait_slotEvent(int32_t flags, CK_SLOT_ID* slot);
CK_FLAGS zemlor_get_slotInfo(CK_SLOT_ID slot);
/* The text is not copied; it must stay valid while zemlor_get_pinstate uses it. */
void zemlor_setSlotName(const char* name);

/* Token information and PIN state. */
CK_RV zemlor_get_tokenInfo(CK_SLOT_ID slot, TokenSummary* summary);
CK_RV zemlor_GetRemainingtries(CK_SLOT_ID slot, int32_t pinType, uint64_t* count);
CK_RV zemlor_GetFreePinTrials(CK_SLOT_ID slot, CK_USER_TYPE userType, uint64_t* count);
CK_RV zemlor_getCardSecurePinCapabilities(CK_SLOT_ID slot, uint64_t* result);
CK_RV zemlor_get_pinstate(CK_SLOT_ID slot, CK_FLAGS* flags);
uint64_t zemlor_getAuxiliaryPinAndStatus(CK_SLOT_ID slot);
CK_RV zemlor_setUsingAuxiliaryPin(CK_SLOT_ID slot, uint8_t useSignPin);
CK_RV zemlor_pins_initialized(void);

/* PIN operations. */
CK_RV zemlor_login(CK_SLOT_ID slot, const char* pin, CK_USER_TYPE userType, uint64_t* tries);
CK_RV zemlor_logout(CK_SLOT_ID slot);
CK_RV zemlor_change_pin(CK_SLOT_ID slot, const char* currentPin, const char* newPin,
                        CK_USER_TYPE userType, uint64_t* tries, CK_ULONG reserved, uint8_t signPin);
CK_RV zemlor_Unblock_pin(CK_SLOT_ID slot, const char* newPin, int32_t forceChange, uint64_t* tries,
                         CK_ULONG reserved, int32_t signPin);

/* Setting a token up. zemlor_InitToken (C_InitToken) closes the layer's sessions of the
 * slot first, the module refusing while one is open; on a blank token soPin becomes the
 * administrator PIN, on a set-up token it must be that PIN, and everything on the token is
 * erased. The label has at most 32 bytes. zemlor_InitUserPin sets the user PIN with
 * C_InitPIN: with soPin, in an administrator login of its own (kept when it was there);
 * without, in the administrator's login of the layer's session. zemlor_CountTokenObjects
 * counts the token objects the layer's session (else one without login) sees. */
CK_RV zemlor_InitToken(CK_SLOT_ID slot, const char* soPin, const char* label);
CK_RV zemlor_InitUserPin(CK_SLOT_ID slot, const char* soPin, const char* userPin);
CK_RV zemlor_CountTokenObjects(CK_SLOT_ID slot, uint32_t* count);
/* The token's PKCS#11 URI (RFC 7512): token label, manufacturer, model and serial number.
 * CKR_BUFFER_TOO_SMALL when it does not fit `size` bytes with its terminator. */
CK_RV zemlor_TokenUri(CK_SLOT_ID slot, char* uri, size_t size);

/* PIN policy. */
CK_RV zemlor_UpdatePinPolicy(CK_SLOT_ID slot, uint8_t* policyKind);
void zemlor_GetAppletPinPolicy(CK_SLOT_ID slot, int32_t pinType, PinPolicyRecord* record);
/* index 0 administrator, 1 user, 2 sign PIN; above 2 answers (CK_RV)-2. */
CK_RV GetCardPinPolicy(CK_SLOT_ID slot, CK_ULONG index, void* value, CK_ULONG* length);
CK_RV zemlor_getPolicyErrorMessage(CK_SLOT_ID slot);
/* The PIN lengths of CK_TOKEN_INFO (ulMinPinLen, ulMaxPinLen). */
CK_RV zemlor_GetPinLengthLimits(CK_SLOT_ID slot, CK_ULONG* minLength, CK_ULONG* maxLength);

#ifdef __cplusplus
}
#endif

#if defined(__has_include)
#if __has_include("cardlayer/zemlor_certs.h")
#include "cardlayer/zemlor_certs.h"
#endif
#endif

#endif /* CARDLAYER_ZEMLOR_H */
