// One-call summaries of a DER certificate into caller memory.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Zero-fill before GetCertificateDetails: texts are copied without terminators, and
// nonRepudiation and rootCA are only written where they apply.
typedef struct CERT_DETAILS {
    char version[10];
    unsigned char serialNumber[256];
    char issuerName[256];
    char subjectName[256];
    char email[256];
    char validFrom[256];
    char validTo[256];
    char keyDescription[256];
    char usageDescription[256];
    unsigned char keyValue[65535];
    uint32_t keyUsage;
    uint32_t usageClass;  // 1 encryption, 2 signature, 3 both
    int32_t serialNumberLength;
    int32_t keyBits;
    uint8_t nonRepudiation;
    uint8_t rootCA;
    // The same dates as "YYYY-MM-DD" (empty when the time does not parse) and the key type
    // behind keyDescription (1 RSA, 3 EC, 0 other), for callers that write them in a language
    // of their own.
    char validFromDate[16];
    char validToDate[16];
    int32_t keyType;
} CERT_DETAILS;

int32_t GetCertificateDetails(const unsigned char* der, unsigned long length,
                              CERT_DETAILS* details);

const char* MonthInText(int month);
unsigned long GetCertUsage(const unsigned char* der, unsigned long length);
int32_t GetCertCommonName(const unsigned char* der, unsigned long length, char* buffer,
                          unsigned long size);
int32_t GetCertPublicKeyType(const unsigned char* der, unsigned long length);
// For the functions below that fill caller buffers: a buffer may be null (its length is then
// only reported); the length of a given buffer is its capacity on entry, and a buffer that is
// too small fails the call with nothing written.
int32_t ParseCertificateKey(const unsigned char* der, unsigned long length, unsigned char* modulus,
                            unsigned long* modulusLength, unsigned char* exponent,
                            unsigned long* exponentLength);
int32_t ParseCertificateECKey(const unsigned char* der, unsigned long length, char* curve,
                              unsigned long* curveLength, unsigned char* x, unsigned long* xLength,
                              unsigned char* y, unsigned long* yLength);
int32_t MakeCertificateID(const unsigned char* der, unsigned long length, unsigned char* out,
                          unsigned long* outLength);
int32_t MakeCertificateLabel(const unsigned char* der, unsigned long length, char* out,
                             unsigned long* outLength);
int32_t ParseCertificateValue(const unsigned char* der, unsigned long length, unsigned char* serial,
                              unsigned long* serialLength, unsigned char* issuer,
                              unsigned long* issuerLength, unsigned char* subject,
                              unsigned long* subjectLength);
int32_t GetCertEndDate(const unsigned char* der, unsigned long length, int* year, int* month,
                       int* day, int* hour, int* minute, int* second);
int32_t IsCert1LatestThanCert2(const unsigned char* der1, unsigned long length1,
                               const unsigned char* der2, unsigned long length2);
int32_t IsValidCertificate(const unsigned char* der, unsigned long length);
int32_t IsIssuedByCA(const unsigned char* der, unsigned long length, const unsigned char* caDer,
                     unsigned long caLength);

#ifdef __cplusplus
}
#endif
