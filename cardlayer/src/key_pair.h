// Key pairs made on the token: the identifier they share with an imported key.
#pragma once

#include "cert_objects.h"

namespace cardlayer::certs {

// SHA-1 of the RSA modulus or of the EC point's X coordinate (CKA_EC_POINT in
// either form), the CKA_ID the import gives a key and a certificate carrying
// that public key; empty when the value makes no key.
Bytes keyPairIdentifier(CK_KEY_TYPE type, const Bytes& modulusOrPoint);

}  // namespace cardlayer::certs
