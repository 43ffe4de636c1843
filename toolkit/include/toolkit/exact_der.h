// Certificates read only as the DER they are.
#pragma once

#include <cstddef>

struct x509_st;

// The certificate in `der` when those bytes are exactly its DER encoding and nothing more, else
// null: what OpenSSL's decoder would also take (bytes after it, indefinite or long-form lengths)
// is unreadable, so that no two programs read one file two ways. Free it with X509_free.
x509_st* DecodeExactDer(const unsigned char* der, std::size_t length);
