/* Vendor extension of the tavrin PKCS#11 module: two entries after the standard
 * function list that read and write per-slot card values by type number. */
#ifndef TAVRIN_TAVRIN_EXT_H
#define TAVRIN_TAVRIN_EXT_H

#include <p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Card value type numbers. Sizes are those of a read; writes take one byte. */
#define CV_FORCE_PIN_CHANGE 4UL     /* set 1 byte; get 8 bytes */
#define CV_SIGN_PIN_MUST_CHANGE 5UL /* get 8 bytes */
#define CV_PIN_CAPABILITIES 12UL    /* get 12 bytes */
#define CV_USER_PIN_TRIES 14UL      /* get 8 bytes */
#define CV_ADMIN_PIN_TRIES 15UL     /* get 8 bytes; fails without an admin PIN */
#define CV_USER_PIN_POLICY 42UL     /* get 22 bytes */
#define CV_ADMIN_PIN_POLICY 43UL    /* get 22 bytes */
#define CV_LAST_POLICY_ERROR 44UL   /* get 8 bytes */
#define CV_SIGN_PIN 51UL            /* get 8 bytes / set 1 byte */
#define CV_SIGN_PIN_POLICY 52UL     /* get 22 bytes */
#define CV_SIGN_PIN_TRIES 53UL      /* get 8 bytes; fails without a sign PIN */
#define CV_BIO_PRESENT 55UL         /* get 1 byte */

#define TAVRIN_POLICY_SIZE 22UL
#define TAVRIN_PIN_CAPABILITIES_SIZE 12UL

/* Reason codes held by CV_LAST_POLICY_ERROR after a refused new PIN. */
#define TAVRIN_POLICY_OK 0UL
#define TAVRIN_POLICY_TOO_SHORT 1UL
#define TAVRIN_POLICY_TOO_LONG 2UL
#define TAVRIN_POLICY_CHAR_NOT_ALLOWED 3UL
#define TAVRIN_POLICY_MANDATORY_SET_MISSING 4UL
#define TAVRIN_POLICY_ONE_OF_EACH_MISSING 5UL
#define TAVRIN_POLICY_TOO_MANY_REPEATED 6UL
#define TAVRIN_POLICY_CHAR_TOO_FREQUENT 7UL
#define TAVRIN_POLICY_ADJACENT_REPEAT 8UL
#define TAVRIN_POLICY_ADJACENT_TOO_LONG 9UL
#define TAVRIN_POLICY_SEQUENCE_TOO_LONG 10UL
#define TAVRIN_POLICY_IN_HISTORY 11UL
#define TAVRIN_POLICY_CHANGE_FORBIDDEN 12UL
#define TAVRIN_POLICY_UNBLOCK_FORBIDDEN 13UL

/* Manufacturer reported by C_GetInfo; only a module reporting it carries the extension. */
#define TAVRIN_MANUFACTURER "Brennet"

typedef CK_RV (*TAVRIN_GetCardValue)(CK_SLOT_ID slot, CK_ULONG type, CK_ULONG_PTR length,
                                     CK_VOID_PTR value);
typedef CK_RV (*TAVRIN_SetCardValue)(CK_SLOT_ID slot, CK_ULONG type, CK_ULONG length,
                                     CK_VOID_PTR value);

/* What C_GetFunctionList hands out: the standard list, then entries 69 and 70. */
typedef struct TAVRIN_FUNCTION_LIST {
    CK_FUNCTION_LIST standard;
    TAVRIN_GetCardValue GetCardValue;
    TAVRIN_SetCardValue SetCardValue;
} TAVRIN_FUNCTION_LIST;

#ifdef __cplusplus
}
#endif

#endif
