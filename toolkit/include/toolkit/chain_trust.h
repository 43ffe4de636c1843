// Whether this computer trusts a certification path: a path from the certificate to a root
// in OpenSSL's default store (on Debian, ca-certificates; SSL_CERT_FILE and SSL_CERT_DIR
// name others), and whether each certificate of it is within its validity. Nothing is
// fetched: no issuer downloads, no revocation lookups.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace toolkit {

enum class PathTrust {
    kTrusted,          // the path ends at a root that the store trusts, every signature right
    kRootNotTrusted,   // the path ends at a root (or a missing issuer) the store does not hold
    kSignatureBroken,  // a certificate's signature does not verify under its issuer's key
};

struct LinkValidity {
    std::string subject;         // the certificate's subject, most specific part first
    std::int64_t notBefore = 0;  // seconds since 1970, UTC
    std::int64_t notAfter = 0;
    bool notYetValid = false;
    bool expired = false;
    bool fromStore = false;  // a root that the store added, not one of the certificates given
};

struct TrustReport {
    PathTrust trust = PathTrust::kRootNotTrusted;
    // The path as verified, the certificate first: the certificates given, then what the
    // store added (its trusted root).
    std::vector<LinkValidity> links;
};

// `chain` holds DER certificates, the certificate first, then issuers that may help (in any
// order). False when the first is not a certificate.
bool EvaluatePathTrust(const std::vector<std::vector<unsigned char>>& chain, std::int64_t now,
                       TrustReport* report);

}  // namespace toolkit
