// What a key pair on the token may do: one rule for the pairs the token makes and
// the keys an import writes.
#pragma once

#include <cstdint>
#include <string>

#include "cert_objects.h"

namespace cardlayer::certs {

// Besides signing, which every key pair does.
struct KeyUsage {
    bool decrypt = false;  // RSA: decrypt and unwrap (encrypt and wrap on the public key)
    bool derive = false;   // EC: key agreement
};

// The key container option: 1 sign & decrypt, 2 sign; 0 (file-based) follows the
// certificate's usage class (2: signature only) and its non-repudiation bit.
KeyUsage keyUsageOf(std::int32_t option, std::uint32_t usageClass = 0, bool nonRepudiation = false);

struct KeyPairTemplates {
    Template privateKey;
    Template publicKey;
};

// Class, key type, storage and protection of both halves (the private key private,
// sensitive and never extractable) and every usage attribute either half has, so that no
// token's defaults widen what the pair may do. An empty label or identifier is left out.
// The caller adds the key material, or the generation's parameters.
KeyPairTemplates keyPairTemplates(CK_KEY_TYPE type, const KeyUsage& usage, const std::string& label,
                                  const Bytes& id);

}  // namespace cardlayer::certs
