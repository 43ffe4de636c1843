// PKCS#12 key extraction on arbitrary DER: as a whole PKCS#12 file (empty and fixed
// passwords), and as a private key paired with a fixed certificate, which reaches the key
// record however the file's MAC would have ended it.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "toolkit/der_pkcs12.h"

namespace {

// A self-signed certificate; only its presence matters to the extraction.
X509* Certificate() {
    static X509* certificate = [] {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* x = X509_new();
        X509_set_version(x, 2);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key);
        X509_sign(x, key, EVP_sha256());
        EVP_PKEY_free(key);
        return x;
    }();
    return certificate;
}

void Extract(const PKCS12Store& store) {
    auto key = std::make_unique<PRIV_KEY>();
    std::memset(key.get(), 0xA5, sizeof *key);
    if (GetPrivateKey(key.get(), store) != 1) return;
    // What the import hands to the token must lie within the record.
    if (key->type == PRIV_KEY_TYPE_RSA) {
        const PRIV_KEY_RSA& rsa = key->rsa;
        if (rsa.modulusLength <= 0 || rsa.modulusLength > 1024 || rsa.publicExponentLength > 1024)
            __builtin_trap();
        for (int32_t length : {rsa.prime1Length, rsa.prime2Length, rsa.exponent1Length,
                               rsa.exponent2Length, rsa.coefficientLength})
            if (length < 0 || length > 512) __builtin_trap();
    } else if (key->type == PRIV_KEY_TYPE_EC) {
        const PRIV_KEY_EC& ec = key->ec;
        if (ec.pointLength <= 0 || ec.pointLength > 1024 || ec.parametersLength <= 0 ||
            ec.parametersLength > 64 || ec.parameters[0] != 0x06 || ec.privateValueLength < 0 ||
            static_cast<size_t>(ec.privateValueLength) > sizeof ec.privateValue)
            __builtin_trap();
    } else {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const char* password : {"", "test1234"}) {
        PKCS12Store store;
        if (OpenPKCS12Store(data, size, password, &store) == 1) {
            Extract(store);
            FreePKCS12Store(&store);
        }
    }

    const unsigned char* cursor = data;
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(size));
    if (key != nullptr) {
        PKCS12Store store{};
        store.pkcs12 = PKCS12_init(NID_pkcs7_data);
        store.certificate = Certificate();
        store.privateKey = key;
        Extract(store);
        PKCS12_free(store.pkcs12);
        EVP_PKEY_free(key);
    }
    return 0;
}
