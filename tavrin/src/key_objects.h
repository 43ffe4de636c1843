// Certificate and key files turned into the objects a token keeps for them.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>

#include "object_rules.h"

namespace tavrin {

// Frees an OpenSSL object with F.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// The DER of an OpenSSL object through its i2d_ function; empty when it gives none.
template <typename T, typename Encoder>
Bytes Der(T* item, Encoder encoder) {
    unsigned char* out = nullptr;
    int n = encoder(item, &out);
    Bytes b;
    if (n > 0) b.assign(out, out + n);
    OPENSSL_free(out);
    return b;
}

struct KeyObjects {
    Attributes publicKey;
    Attributes privateKey;
    Bytes defaultId;  // SHA-1 of the RSA modulus or of the EC point's X coordinate
};

// The OpenSSL library context all of the module's cryptography runs in: its own, with the
// default provider, so that an engine or provider that the host program made the default
// (a PKCS#11 engine that calls back into this very module) never takes its keys over.
OSSL_LIB_CTX* CryptoLibrary();
// The key type names to make keys with in that context. OpenSSL looks a default engine up
// by the usual names ("RSA", "EC") whatever the context; by their object identifiers it
// goes to the context's provider alone.
extern const char* const kRsaKeyType;
extern const char* const kEcKeyType;

// Fills the parts of both objects from an OpenSSL key; the private parts only withPrivate.
bool KeyParts(EVP_PKEY* key, bool withPrivate, KeyObjects& keys, std::string& error);
// The OpenSSL key of a private key object (RSA or EC), or null when its parts do not make one.
// The caller frees it.
EVP_PKEY* PrivateKeyOf(const Attributes& key);
// The OpenSSL key of a public key object (RSA, or EC with its point bare or as a DER OCTET
// STRING), or null. The caller frees it.
EVP_PKEY* PublicKeyOf(const Attributes& key);
// The curve's OpenSSL name from a DER OBJECT IDENTIFIER of CKA_EC_PARAMS; empty when unknown.
std::string CurveName(const Bytes& ecParams);
// Reads a DER or PEM certificate; false with a message when it is none.
bool LoadCertificate(const std::string& path, Attributes& cert, std::string& error);
// Reads a PEM or DER private key (RSA or EC).
bool LoadKeyPair(const std::string& path, KeyObjects& keys, std::string& error);
// The public key's identifier of a certificate, for a certificate added without its key.
std::optional<Bytes> CertificateKeyId(const Attributes& cert);
// The subject's common name, the label the card layer's import gives a certificate without a
// friendly name.
std::string CertificateLabel(const Attributes& cert);
std::string DescribeName(const Bytes& derName);

}  // namespace tavrin
