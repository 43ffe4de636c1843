// Opening PKCS#12 files whose key derivations are weighed before they are done, and the
// certification path of a file's certificate among the file's other certificates.
#pragma once

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace toolkit {

// More than any file in use asks for (common ones: 2,048 to 600,000), far less than what
// would keep the reader busy for minutes.
constexpr unsigned long kMaxPkcs12Iterations = 10000000UL;

enum class Pkcs12Open { Opened, WrongPassword, TooMuchWork, Malformed, Cancelled };

// What an opened file holds; owned, freed when it goes.
struct Pkcs12Contents {
    Pkcs12Contents() = default;
    ~Pkcs12Contents();
    Pkcs12Contents(const Pkcs12Contents&) = delete;
    Pkcs12Contents& operator=(const Pkcs12Contents&) = delete;
    void Clear();  // frees what it holds

    EVP_PKEY* key = nullptr;            // the first key of the file
    X509* certificate = nullptr;        // the certificate of that key (without a key: none)
    STACK_OF(X509) * others = nullptr;  // every other certificate, in the file's order
};

// The work a password-based algorithm asks for: its iteration count (scrypt: N * r * p);
// 0 when its parameters cannot be read.
unsigned long PbeWork(const X509_ALGOR* algorithm);

// Opens a decoded file as PKCS12_parse does (an empty password tries none and the empty
// one), but weighs each derivation first: one above maxIterations refuses the file before
// any work. cancelled, when set, is asked before each derivation and every few bags.
Pkcs12Open OpenPkcs12(PKCS12* pkcs12, const char* password, unsigned long maxIterations,
                      const std::function<bool()>& cancelled, Pkcs12Contents& contents);

// The issuers of certificate among candidates, nearest first: each one's name and key
// identifiers match and its key verifies the signature below it; the walk stops at a
// self-signed certificate, a missing issuer or after limit certificates. Pointers into
// candidates.
std::vector<X509*> ChainOf(X509* certificate, STACK_OF(X509) * candidates, std::size_t limit);

}  // namespace toolkit
