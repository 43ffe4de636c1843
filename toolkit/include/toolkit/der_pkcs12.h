// DER/TLV helpers, key identifiers, the certificate list and PKCS#12 key extraction.
#pragma once

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <stdint.h>

#ifdef __cplusplus
#include <list>
class X509Certificate;
extern "C" {
#endif

typedef struct PKCS12Store {
    PKCS12* pkcs12;
    X509* certificate;
    STACK_OF(X509) * caCertificates;
    EVP_PKEY* privateKey;
    unsigned long parsed;
} PKCS12Store;

enum { PRIV_KEY_TYPE_RSA = 0, PRIV_KEY_TYPE_EC = 3 };

typedef struct PRIV_KEY_RSA {
    int32_t modulusLength;
    int32_t publicExponentLength;
    // Each CRT value is right-aligned in its own length: half the modulus length, or more
    // when the value is longer (unbalanced primes, moduli of odd byte length).
    int32_t prime1Length;
    int32_t prime2Length;
    int32_t exponent1Length;
    int32_t exponent2Length;
    int32_t coefficientLength;
    unsigned char modulus[1024];
    unsigned char publicExponent[1024];
    unsigned char privateExponent[1024];  // right-aligned in modulusLength bytes
    unsigned char prime1[512];
    unsigned char prime2[512];
    unsigned char exponent1[512];
    unsigned char exponent2[512];
    unsigned char coefficient[512];
} PRIV_KEY_RSA;

#define PRIV_KEY_EC_VALUE_SIZE (sizeof(PRIV_KEY_RSA) - 3 * sizeof(int32_t) - 1024 - 64)

typedef struct PRIV_KEY_EC {
    int32_t pointLength;
    int32_t parametersLength;
    int32_t privateValueLength;
    unsigned char point[1024];     // uncompressed X9.62: 0x04, X, Y
    unsigned char parameters[64];  // DER ECParameters
    unsigned char privateValue[PRIV_KEY_EC_VALUE_SIZE];
} PRIV_KEY_EC;

typedef struct PRIV_KEY {
    int32_t type;  // PRIV_KEY_TYPE_RSA or PRIV_KEY_TYPE_EC
    int32_t bits;
    union {
        PRIV_KEY_RSA rsa;
        PRIV_KEY_EC ec;
    };
} PRIV_KEY;

// Loads the "default" and "legacy" providers once, so that RC2 and 3DES files open; call it
// before PKCS12_parse. 1 when both loaded.
int32_t LoadPKCS12Providers(void);
// Decodes and parses a PKCS#12 file into the store (providers loaded first); 1 on success.
// On failure the store is left empty.
int32_t OpenPKCS12Store(const unsigned char* bytes, unsigned long length, const char* password,
                        PKCS12Store* store);
// Frees what the store holds and empties it.
void FreePKCS12Store(PKCS12Store* store);

// 1 filled, 0 failed: no key, or one the record cannot carry (a type other than RSA and EC,
// explicit curve parameters, values longer than their fields).
int32_t GetPrivateKey(PRIV_KEY* key, PKCS12Store store);
// SHA-1 of the bytes into out (20 bytes); 0.
int32_t derive_id_from_publicKey(const unsigned char* bytes, unsigned long length,
                                 unsigned char* out);
int32_t IsCertCA(const unsigned char* der, int32_t length);
void getECCPubKeyLengthByOID(const unsigned char* oid, unsigned long length, uint32_t* bits);

// One TLV header read by extractASN1Content.
typedef struct ASN1Content {
    unsigned char tag;
    unsigned long length;           // content length
    unsigned long contentPosition;  // offset of the content
    unsigned long totalSize;        // header plus content
} ASN1Content;

enum { TLV_OK = 0, TLV_FORMAT_ERROR = 4, TLV_BUFFER_TOO_SMALL = 7 };

int32_t extractASN1Content(const unsigned char* data, unsigned long size, unsigned long position,
                           ASN1Content* content);
int32_t ParseTLVValue(const unsigned char* der, unsigned long length, unsigned char* serial,
                      unsigned long* serialLength, unsigned char* issuer,
                      unsigned long* issuerLength, unsigned char* subject,
                      unsigned long* subjectLength);
int32_t isSequence(const unsigned char* data, unsigned long position);
int32_t isInteger(const unsigned char* data, unsigned long position);
int32_t getDERLength(const unsigned char* data, unsigned long size, unsigned long position,
                     unsigned long* contentPosition, unsigned long* length);
void r_memcpy(unsigned char* destination, const unsigned char* source, unsigned long count);
int32_t ParseKey(void);
int32_t IsUtilityCert(void);
int32_t GetCertificateUsage(void);
int32_t IsNonRepudiation(void);

// SHA-1 of the bytes into out (20 bytes); 0.
int32_t SYS_SHA1(const unsigned char* bytes, unsigned long length, unsigned char* out);

#ifdef __cplusplus
}

void InitCertificateList();
int32_t UpdateCertificateList(const unsigned char* der, unsigned long length);
// Topmost first; the last element is parsed afresh and belongs to the caller, the others
// belong to the list until DeleteCertificateList.
std::list<X509Certificate*> GetCertificateChain(const unsigned char* der, unsigned long length);
int32_t DeleteCertificateList();
#endif
