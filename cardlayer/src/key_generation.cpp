// Key pairs made on the token, so that the private key never leaves it: the
// choices the module offers, and the generation with the import's usage rule and
// identifier.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "cert_objects.h"
#include "key_pair.h"
#include "key_template.h"
#include "module_state.h"
#include "toolkit/der_pkcs12.h"

namespace cardlayer::certs {
namespace {

const unsigned char kP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const unsigned char kP384[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
const unsigned char kRsaExponent[] = {0x01, 0x00, 0x01};

struct Choice {
    std::uint32_t bit;
    CK_MECHANISM_TYPE generation;
    CK_ULONG size;  // bits of the modulus or of the curve
    const unsigned char* curve;
    std::size_t curveLength;
};

const Choice kChoices[] = {
    {ZEMLOR_KEYPAIR_RSA_2048, CKM_RSA_PKCS_KEY_PAIR_GEN, 2048, nullptr, 0},
    {ZEMLOR_KEYPAIR_RSA_3072, CKM_RSA_PKCS_KEY_PAIR_GEN, 3072, nullptr, 0},
    {ZEMLOR_KEYPAIR_RSA_4096, CKM_RSA_PKCS_KEY_PAIR_GEN, 4096, nullptr, 0},
    {ZEMLOR_KEYPAIR_EC_P256, CKM_EC_KEY_PAIR_GEN, 256, kP256, sizeof kP256},
    {ZEMLOR_KEYPAIR_EC_P384, CKM_EC_KEY_PAIR_GEN, 384, kP384, sizeof kP384},
};

const Choice* choiceOf(std::uint32_t bit) {
    for (const Choice& c : kChoices)
        if (c.bit == bit) return &c;
    return nullptr;
}

bool offers(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, const std::vector<CK_MECHANISM_TYPE>& list,
            CK_MECHANISM_TYPE type, CK_FLAGS purpose, CK_ULONG size) {
    if (std::find(list.begin(), list.end(), type) == list.end()) return false;
    CK_MECHANISM_INFO info{};
    if (f->C_GetMechanismInfo(slot, type, &info) != CKR_OK) return false;
    if (!(info.flags & purpose)) return false;
    // Modules that state no sizes give 0 for both.
    return (info.ulMinKeySize == 0 && info.ulMaxKeySize == 0) ||
           (info.ulMinKeySize <= size && size <= info.ulMaxKeySize);
}

}  // namespace

Bytes keyPairIdentifier(CK_KEY_TYPE type, const Bytes& modulusOrPoint) {
    Bytes basis;
    if (type == CKK_RSA) {
        // The certificate model reads the modulus without leading zero bytes.
        std::size_t skip = 0;
        while (skip + 1 < modulusOrPoint.size() && modulusOrPoint[skip] == 0) ++skip;
        basis.assign(modulusOrPoint.begin() + skip, modulusOrPoint.end());
    } else {
        Bytes point = ecPointFromAttribute(modulusOrPoint);
        if (point.size() < 3 || point[0] != 0x04) return {};
        std::size_t coordinate = (point.size() - 1) / 2;
        basis.assign(point.begin() + 1, point.begin() + 1 + coordinate);
    }
    if (basis.empty()) return {};
    Bytes id(20);
    derive_id_from_publicKey(basis.data(), basis.size(), id.data());
    return id;
}

}  // namespace cardlayer::certs

using namespace cardlayer;
using namespace cardlayer::certs;

static CK_RV zemlor_GetKeyPairChoicesBody(CK_SLOT_ID slot, uint32_t* choices) {
    if (choices == nullptr) return CKR_ARGUMENTS_BAD;
    *choices = 0;
    ModuleCall f;
    if (!f) return CKR_VENDOR_NOT_LOADED;
    CK_ULONG count = 0;
    CK_RV rv = f->C_GetMechanismList(slot, nullptr, &count);
    if (rv != CKR_OK) return rv;
    std::vector<CK_MECHANISM_TYPE> list(count);
    if (count) rv = f->C_GetMechanismList(slot, list.data(), &count);
    if (rv != CKR_OK) return rv;
    list.resize(count);
    for (const Choice& c : kChoices) {
        // The request is signed with the raw mechanism over a hash made here.
        CK_MECHANISM_TYPE sign = c.curve ? CKM_ECDSA : CKM_RSA_PKCS;
        if (offers(f.functions(), slot, list, c.generation, CKF_GENERATE_KEY_PAIR, c.size) &&
            offers(f.functions(), slot, list, sign, CKF_SIGN, c.size))
            *choices |= c.bit;
    }
    return CKR_OK;
}

static CK_RV zemlor_GenerateKeyPairBody(CK_SLOT_ID slot, uint32_t choice, const std::string& label,
                                        int32_t option, std::string* identifier) {
    const Choice* c = choiceOf(choice);
    if (c == nullptr || (option != 1 && option != 2) || label.size() > 255)
        return CKR_ARGUMENTS_BAD;
    ModuleCall f;
    if (!f) return CKR_VENDOR_NOT_LOADED;
    const CK_SESSION_HANDLE session = getSlotSession(slot);
    if (session == CK_INVALID_HANDLE) return CKR_USER_NOT_LOGGED_IN;

    // "Sign & Decrypt" and "Sign", by the same rule as the import's keys.
    const bool ec = c->curve != nullptr;
    KeyPairTemplates t = keyPairTemplates(ec ? CKK_EC : CKK_RSA, keyUsageOf(option), label, {});
    Template& pub = t.publicKey;
    Template& priv = t.privateKey;
    if (ec) {
        pub.add(CKA_EC_PARAMS, c->curve, c->curveLength);
    } else {
        pub.addUlong(CKA_MODULUS_BITS, c->size);
        pub.add(CKA_PUBLIC_EXPONENT, kRsaExponent, sizeof kRsaExponent);
    }
    CK_MECHANISM mechanism{c->generation, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
    CK_RV rv = f->C_GenerateKeyPair(session, &mechanism, pub.data(), pub.size(), priv.data(),
                                    priv.size(), &publicKey, &privateKey);
    if (rv != CKR_OK) return rv;

    // Until the pair is named, every way out (a refusal, or an exception such as a length
    // no memory holds) takes it away again. A refused destruction leaves nothing more to
    // do: the failure is answered either way.
    struct NewPair {
        CK_FUNCTION_LIST* f;
        CK_SESSION_HANDLE session;
        CK_OBJECT_HANDLE publicKey, privateKey;
        bool kept = false;
        ~NewPair() {
            if (kept) return;
            f->C_DestroyObject(session, privateKey);
            f->C_DestroyObject(session, publicKey);
        }
    } pair{f.functions(), session, publicKey, privateKey};
    // The identifier an imported key would get, so that the issued certificate,
    // imported later, finds its key pair.
    Bytes material;
    if (!readAttribute(f.functions(), session, publicKey, ec ? CKA_EC_POINT : CKA_MODULUS, material,
                       &rv))
        return rv != CKR_OK ? rv : CKR_GENERAL_ERROR;
    Bytes id = keyPairIdentifier(ec ? CKK_EC : CKK_RSA, material);
    if (id.empty()) return CKR_GENERAL_ERROR;
    Template naming;
    naming.add(CKA_ID, id.data(), id.size());
    if (label.empty())
        naming.add(CKA_LABEL,
                   "Key " + hexText(id.data(), std::min<std::size_t>(id.size(), 4), '\0'));
    rv = f->C_SetAttributeValue(session, publicKey, naming.data(), naming.size());
    if (rv == CKR_ATTRIBUTE_READ_ONLY || rv == CKR_ACTION_PROHIBITED) {
        // A token that fixes what it gave a key at birth keeps its own identifier and
        // label; the import then joins the certificate to the pair by its public key.
        Bytes own;
        if (!readAttribute(f.functions(), session, publicKey, CKA_ID, own)) return rv;
        id = std::move(own);
    } else if (rv != CKR_OK) {
        return rv;
    } else {
        rv = f->C_SetAttributeValue(session, privateKey, naming.data(), naming.size());
        if (rv != CKR_OK) return rv;
    }
    if (identifier) *identifier = std::to_string(identifierHash(identifierText(id)));
    pair.kept = true;
    return CKR_OK;
}

// No exception leaves the layer: each entry answers a code instead.
extern "C" CK_RV zemlor_GetKeyPairChoices(CK_SLOT_ID slot, uint32_t* choices) {
    return guardedCall([&] { return zemlor_GetKeyPairChoicesBody(slot, choices); });
}

extern "C" CK_RV zemlor_GenerateKeyPair(CK_SLOT_ID slot, uint32_t choice, const std::string& label,
                                        int32_t option, std::string* identifier) {
    return guardedCall(
        [&] { return zemlor_GenerateKeyPairBody(slot, choice, label, option, identifier); });
}
