// What ties a certificate to a key object by its contents rather than by CKA_ID:
// its fingerprint, and whether its public key is the key's.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "cert_objects.h"
#include "toolkit/exact_der.h"

namespace cardlayer::certs {
namespace {

// Deleters for the two OpenSSL objects that the functions below own, so that each early return
// releases them.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BignumFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};

// The unsigned big-endian bytes of a number, without leading zeros.
Bytes withoutLeadingZeros(const Bytes& bytes) {
    // The loop stops before the last byte, so a number of zeros only keeps one: 00 00 becomes 00,
    // while 00 C3 51 becomes C3 51. Empty input stays empty.
    std::size_t start = 0;
    while (start + 1 < bytes.size() && bytes[start] == 0) ++start;
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
}

// Compares the modulus alone; the public exponent plays no part. A key object without a modulus
// never matches.
bool rsaMatches(EVP_PKEY* key, const KeyObject& object) {
    if (object.modulus.empty()) return false;
    // A null pointer makes OpenSSL allocate the number, which is then the caller's to free.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw) != 1) return false;
    std::unique_ptr<BIGNUM, BignumFree> n(raw);
    Bytes modulus(static_cast<std::size_t>(BN_num_bytes(n.get())));
    BN_bn2bin(n.get(), modulus.data());
    // Both sides are stripped because a stored modulus may carry a leading zero byte that
    // BN_bn2bin does not write.
    return withoutLeadingZeros(modulus) == withoutLeadingZeros(object.modulus);
}

bool ecMatches(EVP_PKEY* key, const KeyObject& object) {
    if (object.ecPoint.empty()) return false;
    std::size_t length = 0;
    // The first call has no buffer and asks only for the length; the second one fills the buffer.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                        &length) != 1)
        return false;
    Bytes encoded(length);
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, encoded.data(),
                                        encoded.size(), &length) != 1)
        return false;
    encoded.resize(length);
    return encoded == ecPointFromAttribute(object.ecPoint, encoded.size());
}

}  // namespace

std::string fingerprintText(const Bytes& der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    return hexText(digest, std::min(length, 8u), '\0');
}

// False also means that nothing could be compared: the key's type was not read, the certificate
// does not decode, or the two are not both RSA or both EC.
bool publicKeyMatches(const Bytes& certificateDer, const KeyObject& key) {
    if (!key.typeRead || certificateDer.empty()) return false;
    std::unique_ptr<X509, X509Free> certificate(
        DecodeExactDer(certificateDer.data(), certificateDer.size()));
    if (!certificate) return false;
    EVP_PKEY* publicKey = X509_get0_pubkey(certificate.get());  // owned by the certificate
    if (publicKey == nullptr) return false;
    if (key.keyType == CKK_RSA && EVP_PKEY_is_a(publicKey, "RSA"))
        return rsaMatches(publicKey, key);
    if (key.keyType == CKK_EC && EVP_PKEY_is_a(publicKey, "EC")) return ecMatches(publicKey, key);
    return false;
}

// Public keys are tried before private ones, and the first match decides. `id` is written only on
// a match.
bool matchingKeyId(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const Bytes& certificateDer,
                   Bytes& id) {
    TokenObjects keys = scanToken(f, session, kPublicKeyDetails | kPrivateKeyDetails);
    for (const std::vector<KeyObject>* list : {&keys.publicKeys, &keys.privateKeys}) {
        for (const KeyObject& key : *list) {
            if (!publicKeyMatches(certificateDer, key)) continue;
            id = hexBytes(key.idText);
            // A matching key with an empty idText still answers true; a text that hexBytes turns
            // into no bytes answers false.
            return key.idText.empty() || !id.empty();
        }
    }
    return false;
}

}  // namespace cardlayer::certs
