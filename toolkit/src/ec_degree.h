// Degree of an EC key's group (the field size in bits), named or explicit curve.
#pragma once

#include <openssl/evp.h>

// 0 when the key is not EC or its group cannot be had. EVP_PKEY_get_bits gives the order's
// size instead, which is smaller than the degree on some binary curves.
int EcGroupDegree(const EVP_PKEY* key);
