/* Certificates on the token: listing with certification paths, details from the
 * last listing, export to a file, deletion, and import of certificate and
 * PKCS#12 files. Included by cardlayer/zemlor.h. */
#ifndef CARDLAYER_ZEMLOR_CERTS_H
#define CARDLAYER_ZEMLOR_CERTS_H

#include <p11-kit/pkcs11.h>
#include <stdint.h>

#ifdef __cplusplus
#include <string>
#include <vector>
#endif

/* Number of records the page's listing task prepares; a count of 0 on entry to
 * zemlor_GetCertificatesAttribute stands for it. */
#define ZEMLOR_DEFAULT_CERT_RECORDS 16UL
#define ZEMLOR_CERT_PATH_ENTRIES 10

/* What a listed item holds (CertificateRecord.itemKind). */
#define ZEMLOR_ITEM_CERTIFICATE 0
#define ZEMLOR_ITEM_KEY_PAIR 1
#define ZEMLOR_ITEM_PRIVATE_KEY 2 /* a private key with neither certificate nor public key */

/* Marks of a certification path entry (CertificateRecord.certificationPathMarks). */
#define ZEMLOR_PATH_AUTHORITY 0x01U
/* Its signature verifies with the key of the entry above it (the root: its own key). */
#define ZEMLOR_PATH_SIGNATURE_VALID 0x02U
/* Its signature does not verify with that key. Neither bit: its issuer is not on the token. */
#define ZEMLOR_PATH_SIGNATURE_INVALID 0x04U

/* Key pairs the token can make and sign a request with (zemlor_GetKeyPairChoices). */
#define ZEMLOR_KEYPAIR_RSA_2048 0x01U
#define ZEMLOR_KEYPAIR_RSA_3072 0x02U
#define ZEMLOR_KEYPAIR_RSA_4096 0x04U
#define ZEMLOR_KEYPAIR_EC_P256 0x08U
#define ZEMLOR_KEYPAIR_EC_P384 0x10U

/* Formats of zemlor_ExportCertificateAs. PUBLIC_KEY_PEM writes the item's public key (a
 * certificate's, a key pair's, a lone public key's) as a PEM SubjectPublicKeyInfo. */
#define ZEMLOR_EXPORT_DER 0
#define ZEMLOR_EXPORT_PEM 1
#define ZEMLOR_EXPORT_PEM_CHAIN 2
#define ZEMLOR_EXPORT_PUBLIC_KEY_PEM 3

/* Answered by zemlor_InitImportCert and zemlor_ImportCert when the password does not
 * open the file. */
#define CKR_VENDOR_IMPORT_PASSWORD 0x8000000FUL

/* Answered by zemlor_ExportCertificateTo, without replace, when a file is at the path. */
#define CKR_VENDOR_FILE_EXISTS 0x80000020UL

/* Flags of zemlor_DeleteItems: a certificate's key pair stays (a key pair item then loses
 * nothing); nothing is destroyed, only counted. */
#define ZEMLOR_DELETE_KEEP_KEYS 0x1U
#define ZEMLOR_DELETE_COUNT_ONLY 0x2U

/* Answered by zemlor_ImportCert when the file's key is of a kind the token cannot be given
 * (a type other than RSA and EC, explicit curve parameters); nothing is written. */
#define CKR_VENDOR_KEY_TYPE_UNSUPPORTED 0x80000010UL
/* Answered by zemlor_InitImportCert for a PKCS#12 file one of whose key derivations asks
 * for more than ZEMLOR_IMPORT_MAX_ITERATIONS; refused before any of them is done. */
#define CKR_VENDOR_IMPORT_TOO_MUCH_WORK 0x80000011UL
/* Answered by zemlor_ImportCert, without writing, when the file's certificate or key is on
 * the token already and no replacement was asked for. */
#define CKR_VENDOR_IMPORT_PRESENT 0x80000012UL

/* Import files: what is read at most, and the certificates of the imported certificate's
 * own certification path stored with it at most. A larger file answers CKR_DATA_LEN_RANGE. */
#define ZEMLOR_IMPORT_MAX_BYTES (10UL * 1024 * 1024)
#define ZEMLOR_IMPORT_MAX_ITERATIONS 10000000UL
#define ZEMLOR_IMPORT_MAX_AUTHORITIES 10

/* Kinds of import file, told by their content. */
#define ZEMLOR_IMPORT_CERTIFICATE 1
#define ZEMLOR_IMPORT_PKCS12 2

/* One listed item: a certificate, or a key pair without certificate. The caller
 * zero-fills it and presets publicKey to "0" and PublickeyType to -1. Texts are
 * zero-terminated within their fields. */
typedef struct CertificateRecord {
    char CertificateID[256]; /* identifier in decimal */
    char CertificateLabel[256];
    char ExpirationDate[64];
    char KeyUsage[256];
    char certificateUsage[256];
    char version[10];
    char issuer[256];
    char commonName[256];
    char email[256];
    char validFrom[256];
    char validTo[256];
    unsigned char serialNumber[256];
    char publicKey[256];
    int32_t PublickeyType; /* 0 RSA, 3 EC, -1 none */
    int32_t PublickeySize; /* bits of the key pair; without one, of the certificate's key */
    uint8_t IsCertCA;
    char certificationPath[ZEMLOR_CERT_PATH_ENTRIES][256]; /* root first, the certificate last */
    int32_t certificationPathLength;
    int32_t serialNumberLength;
    unsigned char* certificateValue; /* only while the listing runs; null afterwards */
    int32_t certificateValueLength;
    /* Raw forms of the texts above, for callers that show them in another language:
     * validity dates as "YYYY-MM-DD" (empty: none), the key usage bits, and the type
     * (1 RSA, 3 EC, 0 other, -1 no certificate) and size of the certificate's key. */
    char validFromDate[16];
    char validToDate[16];
    uint32_t keyUsageBits;
    int32_t certificateKeyType;
    int32_t certificateKeyBits;
    /* A ZEMLOR_ITEM_ value. For an item without certificate, keyLabel is its key's CKA_LABEL
     * (the public key's, else the private key's), else its CKA_ID as hex pairs ("01:AB"),
     * else empty. */
    int32_t itemKind;
    char keyLabel[256];
    /* ZEMLOR_PATH_ bits of each certificationPath entry, and whether the issuer of the path's
     * topmost certificate is on the token (1: the path ends in a self-signed certificate). */
    uint8_t certificationPathMarks[ZEMLOR_CERT_PATH_ENTRIES];
    uint8_t issuerOnToken;
} CertificateRecord;

/* What a deletion destroyed, or with ZEMLOR_DELETE_COUNT_ONLY would destroy. */
typedef struct ZemlorDeletionCount {
    uint32_t certificates;
    uint32_t publicKeys;
    uint32_t privateKeys;
} ZemlorDeletionCount;

#ifdef __cplusplus
/* The identifier texts (CKA_ID as colon-separated upper-case hex pairs) of an
 * item's certificate, public key and private key; empty: no such object. A
 * certificate that shares its CKA_ID with others is an item of its own: its
 * text is the identifier text, '#' and the start of its SHA-256 fingerprint,
 * so that it names the same certificate whatever order the module finds them
 * in. withKeys: the item includes the key pair of that CKA_ID (found through
 * its public key or, without one, its private key). */
struct IndexEntry {
    std::string certificate;
    std::string publicKey;
    std::string privateKey;
    bool withKeys = false;
};

extern "C" {

/* Lists every certificate, then every key pair without certificate, on the slot.
 * On entry *count is the number of records the array holds (0: the default 16);
 * records may be null to learn the number of items. On return *count is the
 * number of items on the token; when that exceeds the array, the records it
 * holds are filled and the answer is CKR_BUFFER_TOO_SMALL, so the caller can
 * retry with *count records. Every item is cached for the details either way. */
CK_RV zemlor_GetCertificatesAttribute(CK_SLOT_ID slot, CertificateRecord* records, CK_ULONG* count);
/* The records of the slot's last listing, without calling the module: what a listing that
 * answered CKR_BUFFER_TOO_SMALL found, for the room it asked for. *count as above;
 * CKR_DATA_INVALID when the slot's items are not the last listed. */
CK_RV zemlor_GetListedCertificates(CK_SLOT_ID slot, CertificateRecord* records, CK_ULONG* count);
CK_RV zemlor_GetNumOfCertificates(CK_SLOT_ID slot, CK_ULONG* count);

/* Copies the record of the last listing with that identifier; leaves the
 * caller's record as it was when there is none. */
void zemlor_GetCertificateDetails(CK_SLOT_ID slot, const std::string& identifier,
                                  CertificateRecord* record);
/* Writes the certificate's DER bytes to path. Without a file it answers why:
 * CKR_ARGUMENTS_BAD for an identifier that is not a decimal number,
 * CKR_OBJECT_HANDLE_INVALID when no listed certificate has it, the module's
 * code when the value cannot be read, CKR_FUNCTION_FAILED when the file cannot
 * be written. An existing file at path then stays as it was. */
CK_RV zemlor_ExportCertificate(CK_SLOT_ID slot, const std::string& identifier,
                               const std::string& path);
/* The same in a format of the ZEMLOR_EXPORT_ values: PEM writes the certificate as
 * one PEM block, PEM_CHAIN follows it with the blocks of the issuers of its
 * certification path that are on the token, nearest first. PUBLIC_KEY_PEM writes the
 * public key of any item, a key pair's or a lone public key's too
 * (CKR_KEY_TYPE_INCONSISTENT when its objects do not give one). Another format
 * answers CKR_ARGUMENTS_BAD. */
CK_RV zemlor_ExportCertificateAs(CK_SLOT_ID slot, const std::string& identifier,
                                 const std::string& path, int32_t format);
/* The same; without replace, a file already at path stays as it was and the answer is
 * CKR_VENDOR_FILE_EXISTS (the file is written aside and moved into place in one step that
 * never replaces). */
CK_RV zemlor_ExportCertificateTo(CK_SLOT_ID slot, const std::string& identifier,
                                 const std::string& path, int32_t format, bool replace);
/* The DER bytes of a certificate of the slot's last listing, without a module
 * call; CKR_OBJECT_HANDLE_INVALID when that listing had no such certificate. */
CK_RV zemlor_GetCertificateValue(CK_SLOT_ID slot, const std::string& identifier,
                                 std::vector<unsigned char>* value);
/* Destroys the item's certificate and key pair; null identifier: every item. Of each item
 * the private key goes first, then the public key, then the certificate, so that a deletion
 * stopped midway leaves what a listing still shows.
 * An identifier that is not a decimal number deletes nothing: CKR_ARGUMENTS_BAD.
 * Without the user's login, a deletion that would take a public key whose
 * private key is out of sight deletes nothing: CKR_USER_NOT_LOGGED_IN (with a
 * null identifier, for the whole of it). Certificates without keys need no login.
 * A number that names no listed item deletes nothing: CKR_OBJECT_HANDLE_INVALID. An
 * object the module refuses to destroy stays, the item stops there, and the answer is
 * the module's code (the first refusal); a search or read that fails deletes nothing. */
CK_RV zemlor_DeleteCertificate(CK_SLOT_ID slot, const char* identifier);
/* The same with ZEMLOR_DELETE_ flags; count, when not null, gets what went (with
 * COUNT_ONLY: what would go, after the same checks and with the same refusals). */
CK_RV zemlor_DeleteItems(CK_SLOT_ID slot, const char* identifier, uint32_t flags,
                         ZemlorDeletionCount* count);

/* Reads an import file, whatever its name: a certificate in DER or PEM, or a PKCS#12 file
 * opened with password (an empty password tries none and the empty one). Runs long for a
 * PKCS#12 file; zemlor_FinalImportCert from another thread cancels it
 * (CKR_FUNCTION_CANCELED). Answers CKR_DATA_LEN_RANGE for a file over
 * ZEMLOR_IMPORT_MAX_BYTES, CKR_DATA_INVALID for one that is neither or that holds no
 * certificate, CKR_VENDOR_IMPORT_TOO_MUCH_WORK, CKR_VENDOR_IMPORT_PASSWORD (the file stays,
 * for zemlor_ImportCert with another password). Of the file's other certificates only the
 * certificate's own certification path is kept, at most ZEMLOR_IMPORT_MAX_AUTHORITIES,
 * nearest issuer first. */
struct ImportFileInfo {
    int32_t kind = 0; /* ZEMLOR_IMPORT_ value; 0: not recognised */
    bool withKey = false;
    std::string name;        /* the certificate's subject common name (or its subject text) */
    int32_t authorities = 0; /* certificates of its certification path the file brings */
    int32_t leftOut = 0;     /* the file's other certificates, which are not stored */
};
CK_RV zemlor_InitImportCert(const std::vector<unsigned char>& content, const std::string& password,
                            ImportFileInfo* info);

/* What importing the file read last would do on the slot's token (user login needed to see
 * its keys). present: the token holds the file's certificate (the same DER) or, for a
 * PKCS#12 file, a key with its public key under any CKA_ID. A replacement removes the
 * certificates named (their labels, else their subject's common name) with the key pairs
 * counted; for a plain certificate only the certificates go, and the new one joins the key
 * pair that holds its public key. */
struct ImportPlan {
    bool present = false;
    std::vector<std::string> replaced;
    int32_t replacedKeyPairs = 0;
    int32_t authoritiesWritten = 0; /* certificates of the path that the token lacks */
};
CK_RV zemlor_PlanImportCert(CK_SLOT_ID slot, ImportPlan* plan);

/* option: 0 file-based, 1 sign & decrypt, 2 sign. Needs the slot's session with the user's
 * login (else CKR_USER_NOT_LOGGED_IN). When the plan finds the file's certificate or key
 * present: without replace nothing is written (CKR_VENDOR_IMPORT_PRESENT); with replace
 * the new set is written first, then what the plan names is destroyed (private keys, public
 * keys, certificates), so that no second private key for the same public key stays and no
 * key pair is left without its certificate. All or nothing: on any failure before the old
 * objects go, the objects this call created are destroyed again and the token is as it
 * was; zemlor_FinalImportCert from another thread stops it so (CKR_FUNCTION_CANCELED). The
 * certification path's certificates that the token lacks are stored with it (a self-signed
 * one without CKA_ID). A plain certificate takes the CKA_ID of a key pair on the token that
 * holds its public key. */
CK_RV zemlor_ImportCert(CK_SLOT_ID slot, const std::string& password, int32_t option, bool replace);
/* Releases the file read, and cancels a read or an import under way. */
CK_RV zemlor_FinalImportCert(void);

/* The ZEMLOR_KEYPAIR_ bits of the key pairs whose generation and signing
 * mechanisms (CKM_RSA_PKCS or CKM_ECDSA) the slot's module lists, with sizes
 * its mechanism information allows. No session needed. */
CK_RV zemlor_GetKeyPairChoices(CK_SLOT_ID slot, uint32_t* choices);
/* Makes a key pair (one ZEMLOR_KEYPAIR_ bit) on the token through the slot's
 * logged-in session: the private key private, sensitive and not extractable,
 * usage as the import's option 1 (sign & decrypt) or 2 (sign), both keys with
 * the label (empty: "Key " and the first identifier bytes) and the CKA_ID an
 * import derives (a token that refuses to change them, CKR_ATTRIBUTE_READ_ONLY or
 * CKR_ACTION_PROHIBITED, keeps its own; the import joins by public key then). identifier, when not
 * null, gets the item's CertificateID as the listing will show it. CKR_USER_NOT_LOGGED_IN without
 * the slot's session; CKR_ARGUMENTS_BAD for an unknown choice or option, or a label over 255 bytes.
 */
CK_RV zemlor_GenerateKeyPair(CK_SLOT_ID slot, uint32_t choice, const std::string& label,
                             int32_t option, std::string* identifier);
/* Writes a PKCS#10 request (PEM) for the key pair of a listed item to path,
 * signed on the token with the slot's logged-in session (SHA-256 with RSA
 * PKCS#1 v1.5, or ECDSA with SHA-256). The subject: the common name (needed),
 * e-mail address and organisation (each left out when empty).
 * CKR_ARGUMENTS_BAD for an identifier that is no number, an empty common name,
 * or a field the name types cannot hold (over 64 characters, an e-mail address
 * that is not ASCII with an '@'); CKR_OBJECT_HANDLE_INVALID when no item has
 * the identifier, CKR_KEY_HANDLE_INVALID when the item has no key pair whose
 * private key can be seen; CKR_FUNCTION_FAILED when the file
 * cannot be written (an earlier file at path stays whole). */
CK_RV zemlor_CreateCertificateRequest(CK_SLOT_ID slot, const std::string& identifier,
                                      const std::string& commonName, const std::string& email,
                                      const std::string& organisation, const std::string& path);

/* Whether this computer trusts a certificate of the last listing (OpenSSL's default store,
 * SSL_CERT_FILE and SSL_CERT_DIR honoured; the token's other certificates help build the
 * path; nothing is fetched), and each link's validity, the certificate first and the store's
 * root last. */
#define ZEMLOR_TRUST_TRUSTED 0
#define ZEMLOR_TRUST_ROOT_NOT_TRUSTED 1
#define ZEMLOR_TRUST_SIGNATURE_BROKEN 2
struct ZemlorTrustLink {
    std::string subject;
    int64_t notBefore; /* seconds since 1970, UTC */
    int64_t notAfter;
    bool notYetValid;
    bool expired;
    bool fromStore; /* a root of the store, not on the token */
};
struct ZemlorTrust {
    int verdict = ZEMLOR_TRUST_ROOT_NOT_TRUSTED;
    std::vector<ZemlorTrustLink> links;
};
CK_RV zemlor_GetCertificateTrust(CK_SLOT_ID slot, const std::string& identifier,
                                 ZemlorTrust* trust);

/* The PKCS#11 URI of an item's certificate, public key or private key (objectClass
 * CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY): the token's fields, then the object's
 * label, CKA_ID and type. CKR_OBJECT_HANDLE_INVALID when the item has no such object in
 * sight (private keys are seen after login). */
CK_RV zemlor_ItemUri(CK_SLOT_ID slot, const std::string& identifier, CK_OBJECT_CLASS objectClass,
                     std::string* uri);
/* The OpenSSH line of an item's public key ("ssh-rsa" or "ecdsa-sha2-nistp256/384/521", the
 * key in base64, the key's label as comment), as ssh-keygen -D prints it; from the public
 * key object, else the private key's public parts, else the certificate.
 * CKR_KEY_TYPE_INCONSISTENT for a key that OpenSSH does not take. */
CK_RV zemlor_SshPublicKey(CK_SLOT_ID slot, const std::string& identifier, std::string* line);

} /* extern "C" */
#endif

#endif /* CARDLAYER_ZEMLOR_CERTS_H */
