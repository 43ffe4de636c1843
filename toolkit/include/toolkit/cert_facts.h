// What a holder checks at a glance: fingerprints, full names, alternative names, extended key
// usages and the validity period, read from a DER certificate; and its PEM text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace toolkit {

struct AlternativeName {
    std::string type;  // "email", "dns", "upn", "uri" or "ip"
    std::string value;
};

struct ExtendedKeyUsage {
    std::string name;  // OpenSSL's short name ("serverAuth"); empty for an unknown purpose
    std::string oid;   // dotted form, always set
};

struct CertificateFacts {
    std::string sha256Fingerprint;  // upper-case hex pairs joined by colons
    std::string sha1Fingerprint;
    std::string subjectName;  // distinguished names, most specific part first
    std::string issuerName;
    std::vector<AlternativeName> alternativeNames;
    std::vector<ExtendedKeyUsage> extendedKeyUsages;
    std::int64_t notBefore = 0;  // seconds since 1970, UTC
    std::int64_t notAfter = 0;
};

// False, with `facts` untouched, when the bytes are not one whole DER certificate.
bool ReadCertificateFacts(const unsigned char* der, std::size_t length, CertificateFacts* facts);

// The certificate as a PEM block ("-----BEGIN CERTIFICATE-----"), of exactly these bytes.
std::string CertificatePem(const unsigned char* der, std::size_t length);
// The same for a SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----").
std::string PublicKeyPem(const unsigned char* der, std::size_t length);

// Whole days from `now` until `notAfter`, rounded down; negative once it has passed.
std::int64_t DaysUntil(std::int64_t notAfter, std::int64_t now);

}  // namespace toolkit
