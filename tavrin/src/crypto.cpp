// The token's mechanisms: key pair generation, signing and verification, encryption and
// decryption, digests and random numbers.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "entries.h"
#include "key_objects.h"
#include "module_state.h"
#include "object_rules.h"

namespace tavrin {

namespace {

using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// These bounds serve twice: as the sizes reported in the mechanism table and as the check in
// GenerateKey.
constexpr CK_ULONG kRsaMinBits = 1024;
constexpr CK_ULONG kRsaMaxBits = 4096;

// The info holds the smallest and largest key size and the usage flags. StartOperation reads the
// flags to decide what a mechanism may be used for, so they are rules and not only a report.
struct MechanismEntry {
    CK_MECHANISM_TYPE type;
    CK_MECHANISM_INFO info;
};

// Curves over a prime field, given by name, with points in uncompressed form.
constexpr CK_FLAGS kEcFlags = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;

constexpr CK_FLAGS kSignVerify = CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kCrypt = CKF_ENCRYPT | CKF_DECRYPT;

// Verification works with any curve OpenSSL knows, also those of imported keys: the curve
// sizes say what the token generates and signs with.
const MechanismEntry kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, {kRsaMinBits, kRsaMaxBits, CKF_HW | CKF_GENERATE_KEY_PAIR}},
    {CKM_RSA_PKCS, {kRsaMinBits, kRsaMaxBits, CKF_HW | kSignVerify | kCrypt}},
    {CKM_SHA256_RSA_PKCS, {kRsaMinBits, kRsaMaxBits, CKF_HW | kSignVerify}},
    {CKM_RSA_PKCS_PSS, {kRsaMinBits, kRsaMaxBits, CKF_HW | kSignVerify}},
    {CKM_SHA256_RSA_PKCS_PSS, {kRsaMinBits, kRsaMaxBits, CKF_HW | kSignVerify}},
    {CKM_RSA_PKCS_OAEP, {kRsaMinBits, kRsaMaxBits, CKF_HW | kCrypt}},
    {CKM_EC_KEY_PAIR_GEN, {256, 384, CKF_HW | CKF_GENERATE_KEY_PAIR | kEcFlags}},
    {CKM_ECDSA, {256, 384, CKF_HW | kSignVerify | kEcFlags}},
    {CKM_ECDSA_SHA256, {256, 384, CKF_HW | kSignVerify | kEcFlags}},
    {CKM_SHA_1, {0, 0, CKF_DIGEST}},
    {CKM_SHA256, {0, 0, CKF_DIGEST}},
    {CKM_SHA384, {0, 0, CKF_DIGEST}},
    {CKM_SHA512, {0, 0, CKF_DIGEST}},
};

// OpenSSL's names of the digest mechanisms.
const char* DigestName(CK_MECHANISM_TYPE m) {
    // Null marks a mechanism that is no digest. DigestInit refuses those, so ComputeDigest can
    // pass the name to OpenSSL without a check.
    switch (m) {
        case CKM_SHA_1:
            return "SHA1";
        case CKM_SHA256:
            return "SHA256";
        case CKM_SHA384:
            return "SHA384";
        case CKM_SHA512:
            return "SHA512";
        default:
            return nullptr;
    }
}

// The curves a key pair may be generated on.
bool GeneratableCurve(const std::string& name) {
    // These are OpenSSL's names of P-256 and P-384, matching the 256 to 384 bits in the table. A
    // further curve needs both places changed.
    return name == "prime256v1" || name == "secp384r1";
}

// Null for a mechanism the token does not offer; the callers turn that into CKR_MECHANISM_INVALID.
const MechanismEntry* FindMechanism(CK_MECHANISM_TYPE type) {
    for (const auto& m : kMechanisms)
        if (m.type == type) return &m;
    return nullptr;
}

// Maps the hash named in PSS and OAEP parameters. SHA-224 is accepted here though it is not
// offered as a digest mechanism of its own. TakeParameters refuses a hash that gives null, so
// later users need no check.
const EVP_MD* DigestOf(CK_MECHANISM_TYPE hash) {
    switch (hash) {
        case CKM_SHA_1:
            return EVP_sha1();
        case CKM_SHA224:
            return EVP_sha224();
        case CKM_SHA256:
            return EVP_sha256();
        case CKM_SHA384:
            return EVP_sha384();
        case CKM_SHA512:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

// The mask function's hash is looked up apart from the message hash, so the two may differ, for
// example SHA-256 with a SHA-1 mask.
const EVP_MD* MgfDigestOf(CK_ULONG mgf) {
    switch (mgf) {
        case CKG_MGF1_SHA1:
            return EVP_sha1();
        case CKG_MGF1_SHA224:
            return EVP_sha224();
        case CKG_MGF1_SHA256:
            return EVP_sha256();
        case CKG_MGF1_SHA384:
            return EVP_sha384();
        case CKG_MGF1_SHA512:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

// Checks a mechanism's parameters against what it takes and keeps them in the operation.
CK_RV TakeParameters(const CK_MECHANISM& m, Operation& op) {
    // Fills in only hash, mgf, salt length and label; the caller sets the rest of the operation.
    // Sizes are compared exactly, so a shorter or longer structure is refused before it is read.
    switch (m.mechanism) {
        case CKM_RSA_PKCS_PSS:
        case CKM_SHA256_RSA_PKCS_PSS: {
            if (!m.pParameter || m.ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS))
                return CKR_MECHANISM_PARAM_INVALID;
            CK_RSA_PKCS_PSS_PARAMS p;
            // Copied out because the caller's pointer need not be aligned for the structure.
            memcpy(&p, m.pParameter, sizeof p);
            if (!DigestOf(p.hashAlg) || !MgfDigestOf(p.mgf)) return CKR_MECHANISM_PARAM_INVALID;
            // This mechanism hashes the data itself with SHA-256, so parameters that name another
            // hash contradict it.
            if (m.mechanism == CKM_SHA256_RSA_PKCS_PSS && p.hashAlg != CKM_SHA256)
                return CKR_MECHANISM_PARAM_INVALID;
            op.hash = p.hashAlg;
            op.mgf = p.mgf;
            // Whether the salt fits the key is not known yet; that shows when the signature is
            // computed.
            op.saltLength = p.sLen;
            return CKR_OK;
        }
        case CKM_RSA_PKCS_OAEP: {
            if (!m.pParameter || m.ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS))
                return CKR_MECHANISM_PARAM_INVALID;
            CK_RSA_PKCS_OAEP_PARAMS p;
            memcpy(&p, m.pParameter, sizeof p);
            if (!DigestOf(p.hashAlg) || !MgfDigestOf(p.mgf)) return CKR_MECHANISM_PARAM_INVALID;
            // Source 0 is let through next to CKZ_DATA_SPECIFIED, for callers that use no label.
            if (p.source != 0 && p.source != CKZ_DATA_SPECIFIED) return CKR_MECHANISM_PARAM_INVALID;
            if (p.ulSourceDataLen && !p.pSourceData) return CKR_MECHANISM_PARAM_INVALID;
            op.hash = p.hashAlg;
            op.mgf = p.mgf;
            auto* label = static_cast<const uint8_t*>(p.pSourceData);
            // The label is copied because the caller's memory need not last beyond the init call.
            // A null pointer gives an empty label.
            op.label.assign(label, label + (label ? p.ulSourceDataLen : 0));
            return CKR_OK;
        }
        default:
            // The other mechanisms take no parameters; some callers send an empty one.
            return m.ulParameterLen == 0 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
    }
}

// Whatever is not ECDSA counts as RSA, so it may be asked only about mechanisms that use a key. A
// new elliptic curve mechanism must be added here, or it would be matched with RSA keys.
CK_KEY_TYPE KeyTypeFor(CK_MECHANISM_TYPE m) {
    return m == CKM_ECDSA || m == CKM_ECDSA_SHA256 ? CKK_EC : CKK_RSA;
}

// Starts an operation with a key after checking the key's class, type and usage: private
// keys sign and decrypt, public keys verify and encrypt.
CK_RV StartOperation(State& s, CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key,
                     CK_FLAGS purpose, CK_ATTRIBUTE_TYPE permission, Operation Session::*which) {
    // The member pointer selects one of the session's operations, so a signature and a digest can
    // run side by side while two signatures cannot.
    const CK_OBJECT_CLASS keyClass =
        purpose == CKF_VERIFY || purpose == CKF_ENCRYPT ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
    Session* sess;
    Slot* slot;
    if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
    if (!m) return CKR_ARGUMENTS_BAD;
    Operation& op = sess->*which;
    if (op.active) return CKR_OPERATION_ACTIVE;
    const MechanismEntry* entry = FindMechanism(m->mechanism);
    // The flag check keeps a known mechanism from the wrong use: CKM_SHA256_RSA_PKCS can sign but
    // is refused for decryption.
    if (!entry || !(entry->info.flags & purpose)) return CKR_MECHANISM_INVALID;
    Object* o = FindObject(s, *slot, key);
    if (!o) return CKR_KEY_HANDLE_INVALID;
    CK_ULONG cls = 0, type = 0;
    GetUlong(o->attributes, CKA_CLASS, cls);
    GetUlong(o->attributes, CKA_KEY_TYPE, type);
    // A private key given for verification fails here, and so does an RSA key given for ECDSA.
    if (cls != keyClass || type != KeyTypeFor(m->mechanism)) return CKR_KEY_TYPE_INCONSISTENT;
    if (!GetBool(o->attributes, permission)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    // Built aside and moved in at the end, so bad parameters leave the session with no
    // half-started operation.
    Operation fresh;
    if (CK_RV rv = TakeParameters(*m, fresh); rv != CKR_OK) return rv;
    fresh.active = true;
    fresh.mechanism = m->mechanism;
    // The key is remembered by its uid, not by pointer, since the object may be gone by the time
    // the result is asked for; Finish and FinishVerify look it up again.
    fresh.keyUid = o->uid;
    op = std::move(fresh);
    return CKR_OK;
}

// PKCS#11 wants r and s side by side, each as wide as the curve's order.
bool RawEcdsaSignature(const Bytes& der, size_t width, Bytes& out) {
    // OpenSSL gives a DER structure whose length varies, because its integers drop leading zeros.
    // Here both numbers are padded back to a fixed width: on P-256 the width is 32 and the result
    // 64 bytes, and an r of 31 bytes gets one zero in front.
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (!sig) return false;
    const BIGNUM *r = nullptr, *sv = nullptr;
    // Both numbers still belong to sig and go with it, so they are not freed on their own.
    ECDSA_SIG_get0(sig, &r, &sv);
    out.assign(2 * width, 0);
    bool ok = BN_bn2binpad(r, out.data(), static_cast<int>(width)) >= 0 &&
              BN_bn2binpad(sv, out.data() + width, static_cast<int>(width)) >= 0;
    ECDSA_SIG_free(sig);
    return ok;
}

// The padding has to come first, because OpenSSL takes the mask hash and the salt length only once
// PSS is chosen.
bool SetPss(EVP_PKEY_CTX* ctx, const Operation& op) {
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, MgfDigestOf(op.mgf)) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, static_cast<int>(op.saltLength)) > 0;
}

// Computes the signature of the gathered data; CKR_DATA_LEN_RANGE for input the
// mechanism cannot take.
CK_RV ComputeSignature(EVP_PKEY* key, const Operation& op, Bytes& out) {
    const Bytes& data = op.data;
    size_t len = 0;
    Bytes raw;
    // Two routes: these mechanisms hash the data with SHA-256 themselves, while the others sign
    // what the caller gives as it stands. The list must match MultiPart, which CheckSignature uses
    // for the same choice.
    if (op.mechanism == CKM_SHA256_RSA_PKCS || op.mechanism == CKM_SHA256_RSA_PKCS_PSS ||
        op.mechanism == CKM_ECDSA_SHA256) {
        MdCtxPtr md(EVP_MD_CTX_new());
        EVP_PKEY_CTX* pctx = nullptr;
        if (!md || EVP_DigestSignInit_ex(md.get(), &pctx, "SHA256", CryptoLibrary(), nullptr, key,
                                         nullptr) <= 0)
            return CKR_GENERAL_ERROR;
        // The pctx belongs to the digest context and is released with it.
        if (op.mechanism == CKM_SHA256_RSA_PKCS_PSS && !SetPss(pctx, op))
            return CKR_MECHANISM_PARAM_INVALID;
        // The first call only asks for the largest possible size; the second one signs and sets
        // the length really used.
        if (EVP_DigestSign(md.get(), nullptr, &len, data.data(), data.size()) <= 0)
            return CKR_GENERAL_ERROR;
        raw.resize(len);
        if (EVP_DigestSign(md.get(), raw.data(), &len, data.data(), data.size()) <= 0)
            return CKR_GENERAL_ERROR;
    } else {
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(CryptoLibrary(), key, nullptr));
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return CKR_GENERAL_ERROR;
        if (op.mechanism == CKM_RSA_PKCS) {
            // Raw PKCS#1 v1.5 padding of what the caller gives (a DigestInfo, normally).
            size_t room = static_cast<size_t>(EVP_PKEY_get_size(key));
            // This padding takes at least 11 bytes, so a 2048-bit key, 256 bytes long, signs at
            // most 245.
            if (data.size() + 11 > room) return CKR_DATA_LEN_RANGE;
            if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
                return CKR_GENERAL_ERROR;
        } else if (op.mechanism == CKM_RSA_PKCS_PSS) {
            const EVP_MD* md = DigestOf(op.hash);
            // The caller hashes the data beforehand, so the input must have the hash's exact
            // length, 32 bytes for SHA-256.
            if (data.size() != static_cast<size_t>(EVP_MD_get_size(md))) return CKR_DATA_LEN_RANGE;
            if (EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0 || !SetPss(ctx.get(), op))
                return CKR_MECHANISM_PARAM_INVALID;
        } else if (data.empty()) {
            return CKR_DATA_LEN_RANGE;  // ECDSA of nothing
        }
        if (EVP_PKEY_sign(ctx.get(), nullptr, &len, data.data(), data.size()) <= 0)
            return CKR_GENERAL_ERROR;
        raw.resize(len);
        // For PSS a failure at this point is put down to the parameters, typically a salt that
        // does not fit: a 1024-bit key with SHA-512 has room for 128 - 64 - 2 = 62 bytes of salt,
        // so 64 fail.
        if (EVP_PKEY_sign(ctx.get(), raw.data(), &len, data.data(), data.size()) <= 0)
            return op.mechanism == CKM_RSA_PKCS_PSS ? CKR_MECHANISM_PARAM_INVALID
                                                    : CKR_GENERAL_ERROR;
    }
    // Cuts the buffer to the bytes written, as a DER signature is often shorter than the size
    // first reported.
    raw.resize(len);
    if (KeyTypeFor(op.mechanism) == CKK_EC) {
        // Rounds up to whole bytes: 256 bits give 32, 384 give 48 and 521 give 66.
        size_t width = static_cast<size_t>((EVP_PKEY_get_bits(key) + 7) / 8);
        return RawEcdsaSignature(raw, width, out) ? CKR_OK : CKR_GENERAL_ERROR;
    }
    out = std::move(raw);
    return CKR_OK;
}

// OAEP padding with the operation's hashes and label.
CK_RV SetOaep(EVP_PKEY_CTX* ctx, const Operation& op) {
    // As with PSS, the padding is chosen before the settings that depend on it.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, DigestOf(op.hash)) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, MgfDigestOf(op.mgf)) <= 0)
        return CKR_GENERAL_ERROR;
    // An empty label is what OpenSSL assumes by default, so nothing need be set.
    if (op.label.empty()) return CKR_OK;
    // OpenSSL takes ownership of the label it is given.
    void* label = OPENSSL_memdup(op.label.data(), op.label.size());
    if (!label) return CKR_HOST_MEMORY;
    if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, label, static_cast<int>(op.label.size())) <= 0) {
        // Ownership passes only when the call succeeds, so after a failure the copy is still ours
        // to free.
        OPENSSL_free(label);
        return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

// Decrypts one RSA block. The input must be exactly as long as the modulus, 256 bytes for a
// 2048-bit key, so both shorter and longer input is refused before OpenSSL sees it.
CK_RV ComputeDecryption(EVP_PKEY* key, const Operation& op, Bytes& out) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(CryptoLibrary(), key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0) return CKR_GENERAL_ERROR;
    if (op.data.size() != static_cast<size_t>(EVP_PKEY_get_size(key)))
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (op.mechanism == CKM_RSA_PKCS_OAEP) {
        if (CK_RV rv = SetOaep(ctx.get(), op); rv != CKR_OK) return rv;
    } else if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        return CKR_GENERAL_ERROR;
    }
    size_t len = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, op.data.data(), op.data.size()) <= 0)
        return CKR_GENERAL_ERROR;
    // The size asked for is an upper bound; the plaintext's true length is known only after the
    // decryption, and the buffer is cut to it below.
    out.assign(len, 0);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, op.data.data(), op.data.size()) <= 0) {
        // Finish sets up its own wiping only after the computation has succeeded, so what a failed
        // attempt left in the buffer has to be cleared here.
        OPENSSL_cleanse(out.data(), out.size());
        return CKR_ENCRYPTED_DATA_INVALID;
    }
    out.resize(len);
    return CKR_OK;
}

// True for the mechanisms that hash the data themselves. Only these can take their input over
// several calls, since the others work on one short block.
bool MultiPart(CK_MECHANISM_TYPE m) {
    return m == CKM_SHA256_RSA_PKCS || m == CKM_SHA256_RSA_PKCS_PSS || m == CKM_ECDSA_SHA256;
}

// r and s side by side, as PKCS#11 carries them, back into the DER OpenSSL verifies.
bool DerEcdsaSignature(const Bytes& raw, Bytes& der) {
    // Splits the signature in the middle, which relies on CheckSignature having made sure that its
    // length is twice the curve's width.
    size_t width = raw.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(raw.data(), static_cast<int>(width), nullptr);
    BIGNUM* sv = BN_bin2bn(raw.data() + width, static_cast<int>(width), nullptr);
    // On success sig takes over r and sv, so they are freed apart only in the failure branch
    // below.
    bool ok = sig && r && sv && ECDSA_SIG_set0(sig, r, sv);
    if (!ok) {
        // The OpenSSL free functions accept null, so it does not matter which of the steps above
        // failed.
        BN_free(r);
        BN_free(sv);
    } else {
        der = Der(sig, i2d_ECDSA_SIG);
        ok = !der.empty();
    }
    ECDSA_SIG_free(sig);
    return ok;
}

// Checks a signature of the gathered data: CKR_OK, CKR_SIGNATURE_INVALID, or
// CKR_SIGNATURE_LEN_RANGE for a signature of the wrong size.
CK_RV CheckSignature(EVP_PKEY* key, const Operation& op, const Bytes& signature) {
    const Bytes& data = op.data;
    // A copy, because for elliptic curve keys it is replaced by the DER form that OpenSSL checks.
    Bytes sig = signature;
    if (KeyTypeFor(op.mechanism) == CKK_EC) {
        size_t width = static_cast<size_t>((EVP_PKEY_get_bits(key) + 7) / 8);
        // The raw form has a fixed length, 64 bytes for P-256 and 96 for P-384, so another length
        // is answered without looking at the content.
        if (sig.size() != 2 * width) return CKR_SIGNATURE_LEN_RANGE;
        if (!DerEcdsaSignature(signature, sig)) return CKR_GENERAL_ERROR;
    } else if (sig.size() != static_cast<size_t>(EVP_PKEY_get_size(key))) {
        return CKR_SIGNATURE_LEN_RANGE;
    }
    int verdict;
    // From here on the steps mirror ComputeSignature; a change to padding or parameters there has
    // to be repeated here, or the token's own signatures would no longer verify.
    if (MultiPart(op.mechanism)) {
        MdCtxPtr md(EVP_MD_CTX_new());
        EVP_PKEY_CTX* pctx = nullptr;
        if (!md || EVP_DigestVerifyInit_ex(md.get(), &pctx, "SHA256", CryptoLibrary(), nullptr, key,
                                           nullptr) <= 0)
            return CKR_GENERAL_ERROR;
        if (op.mechanism == CKM_SHA256_RSA_PKCS_PSS && !SetPss(pctx, op))
            return CKR_MECHANISM_PARAM_INVALID;
        verdict = EVP_DigestVerify(md.get(), sig.data(), sig.size(), data.data(), data.size());
    } else {
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(CryptoLibrary(), key, nullptr));
        if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return CKR_GENERAL_ERROR;
        if (op.mechanism == CKM_RSA_PKCS) {
            // Data longer than the padding leaves room for could not have been signed with this
            // key.
            if (data.size() + 11 > static_cast<size_t>(EVP_PKEY_get_size(key)))
                return CKR_DATA_LEN_RANGE;
            if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
                return CKR_GENERAL_ERROR;
        } else if (op.mechanism == CKM_RSA_PKCS_PSS) {
            const EVP_MD* md = DigestOf(op.hash);
            if (data.size() != static_cast<size_t>(EVP_MD_get_size(md))) return CKR_DATA_LEN_RANGE;
            if (EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0 || !SetPss(ctx.get(), op))
                return CKR_MECHANISM_PARAM_INVALID;
        } else if (data.empty()) {
            return CKR_DATA_LEN_RANGE;
        }
        verdict = EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), data.data(), data.size());
    }
    // OpenSSL answers 1 for a match, 0 for a mismatch and a negative number for an error; the last
    // two are both reported as an invalid signature.
    return verdict == 1 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV ComputeEncryption(EVP_PKEY* key, const Operation& op, Bytes& out) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(CryptoLibrary(), key, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0) return CKR_GENERAL_ERROR;
    // The modulus length in bytes limits the input, less what the padding needs.
    size_t room = static_cast<size_t>(EVP_PKEY_get_size(key));
    if (op.mechanism == CKM_RSA_PKCS_OAEP) {
        size_t hashLen = static_cast<size_t>(EVP_MD_get_size(DigestOf(op.hash)));
        // OAEP takes two hash lengths and two bytes: with a 2048-bit key and SHA-256 that leaves
        // 256 - 64 - 2 = 190 bytes.
        if (op.data.size() + 2 * hashLen + 2 > room) return CKR_DATA_LEN_RANGE;
        if (CK_RV rv = SetOaep(ctx.get(), op); rv != CKR_OK) return rv;
    } else {
        // As for signing, 11 bytes go to the padding, so 245 of 256 are left.
        if (op.data.size() + 11 > room) return CKR_DATA_LEN_RANGE;
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
            return CKR_GENERAL_ERROR;
    }
    size_t len = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, op.data.data(), op.data.size()) <= 0)
        return CKR_GENERAL_ERROR;
    out.assign(len, 0);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, op.data.data(), op.data.size()) <= 0)
        return CKR_GENERAL_ERROR;
    out.resize(len);
    return CKR_OK;
}

// The unused key parameter gives it the same shape as the other computations, so that Finish can
// call it like them; KeyMakerFor returns null for digests and the key passed is null.
CK_RV ComputeDigest(EVP_PKEY*, const Operation& op, Bytes& out) {
    std::unique_ptr<EVP_MD, Deleter<EVP_MD, EVP_MD_free>> md(
        EVP_MD_fetch(CryptoLibrary(), DigestName(op.mechanism), nullptr));
    if (!md) return CKR_GENERAL_ERROR;
    // Sized by the digest itself: 20 bytes for SHA-1, 64 for SHA-512.
    out.assign(static_cast<size_t>(EVP_MD_get_size(md.get())), 0);
    unsigned int len = 0;
    if (EVP_Digest(op.data.data(), op.data.size(), out.data(), &len, md.get(), nullptr) != 1)
        return CKR_GENERAL_ERROR;
    out.resize(len);
    return CKR_OK;
}

// How an operation's key object becomes an OpenSSL key; digests take none.
using KeyMaker = EVP_PKEY* (*)(const Attributes&);

// The member pointer tells the operations apart: verifying and encrypting need the public key, and
// what remains, signing and decrypting, the private one.
KeyMaker KeyMakerFor(Operation Session::*which) {
    if (which == &Session::digest) return nullptr;
    if (which == &Session::verify || which == &Session::encrypt) return PublicKeyOf;
    return PrivateKeyOf;
}

// Runs the operation's computation and hands out its result by the standard's length
// convention: a null buffer asks for the length and leaves the operation going.
template <typename Compute>
CK_RV Finish(State& s, CK_SESSION_HANDLE h, Operation Session::*which, CK_BYTE_PTR out,
             CK_ULONG_PTR outLen, Compute compute) {
    Session* sess;
    Slot* slot;
    if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
    // A reference into the session, so that resetting it really ends the caller's operation.
    Operation& op = sess->*which;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    // Ends the operation with the given answer, wiping the gathered input before it is dropped.
    // Errors after this point end the operation too; only a length query and a buffer that is too
    // small leave it active.
    auto end = [&](CK_RV rv) {
        OPENSSL_cleanse(op.data.data(), op.data.size());
        op = Operation{};
        return rv;
    };
    if (!outLen) return end(CKR_ARGUMENTS_BAD);
    PkeyPtr key;
    if (KeyMaker make = KeyMakerFor(which)) {
        Object* o = ObjectByUid(*slot, op.keyUid);
        // The key may have been deleted or become invisible since the init call, so both are
        // checked again.
        if (!o || !ObjectVisible(*slot, *o)) return end(CKR_KEY_HANDLE_INVALID);
        key.reset(make(o->attributes));
        if (!key) return end(CKR_KEY_TYPE_INCONSISTENT);
    }
    Bytes result;
    // The computation runs in full for a length query as well, and again when the caller returns
    // with a buffer. For decryption the length reported is therefore that of the plaintext itself,
    // not an upper bound.
    if (CK_RV rv = compute(key.get(), op, result); rv != CKR_OK) return end(rv);
    // The result may be plaintext, so it is cleared on each way out from here. The guard is
    // declared after the result and so is destroyed before it.
    struct Wipe {
        Bytes& b;
        ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
    } wipe{result};
    if (!out) {
        *outLen = result.size();
        return CKR_OK;
    }
    // The caller learns the size and may try again; the operation and its gathered input stay.
    if (*outLen < result.size()) {
        *outLen = result.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    memcpy(out, result.data(), result.size());
    *outLen = result.size();
    return end(CKR_OK);
}

// Adds a piece of input to the operation. Nothing is computed yet: the whole input is held in
// memory until Finish or FinishVerify needs it.
CK_RV Gather(State& s, CK_SESSION_HANDLE h, Operation Session::*which, CK_BYTE_PTR data,
             CK_ULONG len) {
    Session* sess;
    Slot* slot;
    if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
    Operation& op = sess->*which;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    // A null pointer is fine for an empty piece; with a length it ends the operation.
    if (len && !data) {
        op = Operation{};
        return CKR_ARGUMENTS_BAD;
    }
    op.data.insert(op.data.end(), data, data + len);
    return CKR_OK;
}

// A one-part call: the whole input, then the result. A length query leaves the operation
// waiting for the same input again.
template <typename Compute>
CK_RV OnePart(State& s, CK_SESSION_HANDLE h, Operation Session::*which, CK_BYTE_PTR in,
              CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen, Compute compute) {
    Session* sess;
    Slot* slot;
    if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
    Operation& op = sess->*which;
    // Input already gathered means that an update call came before, and a one-part call must not
    // be mixed with those.
    if (op.active && !op.data.empty()) {  // after multi-part calls
        op = Operation{};
        return CKR_OPERATION_ACTIVE;
    }
    if (CK_RV rv = Gather(s, h, which, in, inLen); rv != CKR_OK) return rv;
    CK_RV rv = Finish(s, h, which, out, outLen, compute);
    // Still active means that only the length was told or the buffer was too small. The caller
    // will send the whole input again, so it is dropped here; otherwise the second call would work
    // on the data twice over.
    if (op.active) op.data.clear();
    return rv;
}

// A multi-part call on an operation whose mechanism works in one part only ends it.
bool RefusedInParts(Session& sess, Operation Session::*which) {
    // Without an active operation the answer is false, so that the step that follows reports
    // CKR_OPERATION_NOT_INITIALIZED instead.
    Operation& op = sess.*which;
    if (!op.active || MultiPart(op.mechanism)) return false;
    op = Operation{};
    return true;
}

// SignUpdate and SignFinal.
CK_RV SignPart(State& s, CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
               CK_ULONG_PTR sigLen, bool final) {
    Session* sess;
    Slot* slot;
    if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
    // Checked for both calls, so CKM_RSA_PKCS is refused at its first update and not only at the
    // end.
    if (RefusedInParts(*sess, &Session::sign)) return CKR_FUNCTION_NOT_SUPPORTED;
    return final ? Finish(s, h, &Session::sign, sig, sigLen, ComputeSignature)
                 : Gather(s, h, &Session::sign, data, len);
}

// Verify and VerifyFinal: the signature is checked and the operation ends, whatever the answer.
CK_RV FinishVerify(State& s, CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sigLen) {
    Session* sess;
    Slot* slot;
    if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
    if (!sess->verify.active) return CKR_OPERATION_NOT_INITIALIZED;
    // Moved out of the session before the checks, so that each return below leaves no verification
    // running.
    Operation op = std::move(sess->verify);
    sess->verify = Operation{};
    if (sigLen && !sig) return CKR_ARGUMENTS_BAD;
    Object* o = ObjectByUid(*slot, op.keyUid);
    if (!o || !ObjectVisible(*slot, *o)) return CKR_KEY_HANDLE_INVALID;
    PkeyPtr key(PublicKeyOf(o->attributes));
    if (!key) return CKR_KEY_TYPE_INCONSISTENT;
    return CheckSignature(key.get(), op, Bytes(sig, sig + sigLen));
}

// Key material is the token's own; a template may not bring it.
const CK_ATTRIBUTE_TYPE kGeneratedParts[] = {
    CKA_MODULUS,    CKA_PUBLIC_EXPONENT,  CKA_PRIVATE_EXPONENT,  CKA_PRIME_1,          CKA_PRIME_2,
    CKA_EXPONENT_1, CKA_EXPONENT_2,       CKA_COEFFICIENT,       CKA_EC_POINT,         CKA_VALUE,
    CKA_LOCAL,      CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_KEY_GEN_MECHANISM};

// Merges a caller's template over the generated object: the template decides usage and
// naming, the key's parts come from the generation.
CK_RV MergeTemplate(const Attributes& tmpl, CK_OBJECT_CLASS cls, CK_KEY_TYPE type,
                    Attributes generated, Attributes& out) {
    // Refuses a template that names another class or key type than the one being made; leaving
    // them out is fine.
    CK_ULONG v;
    if (GetUlong(tmpl, CKA_CLASS, v) && v != cls) return CKR_TEMPLATE_INCONSISTENT;
    if (GetUlong(tmpl, CKA_KEY_TYPE, v) && v != type) return CKR_TEMPLATE_INCONSISTENT;
    out = tmpl;
    for (CK_ATTRIBUTE_TYPE t : kGeneratedParts) {
        // In the public template the exponent is a request that GenerateKey has already used; the
        // value of the finished key replaces it below.
        if (t == CKA_PUBLIC_EXPONENT && cls == CKO_PUBLIC_KEY) continue;  // may be asked for
        if (out.count(t)) return CKR_ATTRIBUTE_READ_ONLY;
    }
    // The generated attributes are a copy of the caller's, so their values can be moved out.
    for (auto& [t, value] : generated) {
        bool part = std::find(std::begin(kGeneratedParts), std::end(kGeneratedParts), t) !=
                    std::end(kGeneratedParts);
        // Facts about the key overwrite what the template says. The others only fill gaps, since
        // emplace leaves an existing entry alone: a CKA_ID from the caller stays.
        if (part || t == CKA_CLASS || t == CKA_KEY_TYPE || t == CKA_EC_PARAMS ||
            t == CKA_MODULUS_BITS)
            out[t] = std::move(value);
        else
            out.emplace(t, std::move(value));
    }
    // Runs on the merged whole, so it sees the caller's wishes and the key's parts together.
    return CompleteObject(out);
}

// Marks what only a key made on the token can say of itself.
void MarkLocal(Attributes& a, CK_MECHANISM_TYPE mechanism, bool isPrivate) {
    // Has to run after MergeTemplate: it reads the final CKA_SENSITIVE and CKA_EXTRACTABLE and
    // sets attributes that a template may not contain.
    a[CKA_LOCAL] = Bool(true);
    a[CKA_KEY_GEN_MECHANISM] = Ulong(mechanism);
    if (isPrivate) {
        // The key has existed for no longer than this call, so what it is now is also what it has
        // always been: sensitive now means always sensitive.
        a[CKA_ALWAYS_SENSITIVE] = Bool(GetBool(a, CKA_SENSITIVE));
        a[CKA_NEVER_EXTRACTABLE] = Bool(!GetBool(a, CKA_EXTRACTABLE));
    }
}

// Makes the key from the public template alone, which carries the size and exponent for RSA or the
// curve. On success the new key belongs to the caller through key.
CK_RV GenerateKey(CK_MECHANISM_TYPE mechanism, const Attributes& pubTemplate, PkeyPtr& key) {
    PkeyCtxPtr ctx;
    if (mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN) {
        CK_ULONG bits = 0;
        // Looked up first, so that a missing size is told apart from one that is out of range.
        if (!pubTemplate.count(CKA_MODULUS_BITS)) return CKR_TEMPLATE_INCOMPLETE;
        GetUlong(pubTemplate, CKA_MODULUS_BITS, bits);
        // Sizes must be whole bytes: 2048 and 3072 pass, 2047 does not.
        if (bits < kRsaMinBits || bits > kRsaMaxBits || bits % 8) return CKR_KEY_SIZE_RANGE;
        ctx.reset(EVP_PKEY_CTX_new_from_name(CryptoLibrary(), kRsaKeyType, nullptr));
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) <= 0)
            return CKR_GENERAL_ERROR;
        // The exponent is optional; without one OpenSSL takes its default, 65537.
        if (auto e = pubTemplate.find(CKA_PUBLIC_EXPONENT); e != pubTemplate.end()) {
            BIGNUM* exponent =
                BN_bin2bn(e->second.data(), static_cast<int>(e->second.size()), nullptr);
            // Only odd exponents from 3 up make a key; 65537 is what everyone uses.
            bool usable = exponent && BN_is_odd(exponent) && BN_num_bits(exponent) >= 2 &&
                          BN_num_bits(exponent) <= 64;
            // OpenSSL copies the exponent, so it is freed here whether the call worked or not. An
            // odd number of at least two bits is at least 3, which leaves out 1.
            if (!usable || EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent) <= 0) {
                BN_free(exponent);
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
            BN_free(exponent);
        }
    } else {
        auto params = pubTemplate.find(CKA_EC_PARAMS);
        if (params == pubTemplate.end()) return CKR_TEMPLATE_INCOMPLETE;
        // The parameters are turned into a curve name first, so the same name serves the check and
        // OpenSSL.
        std::string curve = CurveName(params->second);
        if (!GeneratableCurve(curve)) return CKR_CURVE_NOT_SUPPORTED;
        ctx.reset(EVP_PKEY_CTX_new_from_name(CryptoLibrary(), kEcKeyType, nullptr));
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_group_name(ctx.get(), curve.c_str()) <= 0)
            return CKR_GENERAL_ERROR;
    }
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &made) <= 0) return CKR_FUNCTION_FAILED;
    // From here the smart pointer owns the key.
    key.reset(made);
    return CKR_OK;
}

// Puts an object where its CKA_TOKEN says and returns its uid. A token object goes only into the
// caller's copy of the token and does not count until that is committed; a session object is in
// the slot at once.
uint64_t Store(State& s, Slot& slot, CK_SESSION_HANDLE h, Token& updated, Object o) {
    if (GetBool(o.attributes, CKA_TOKEN)) {
        o.uid = updated.nextUid++;
        uint64_t uid = o.uid;
        updated.objects.push_back(std::move(o));
        return uid;
    }
    // Session objects are numbered by a counter of their own. Later lookups get the uid alone, so
    // the two number ranges must not meet.
    o.uid = slot.nextSessionUid++;
    uint64_t uid = o.uid;
    slot.sessionObjects[uid] = std::move(o);
    // Remembers which session made the object.
    slot.sessionObjectOwner[uid] = h;
    return uid;
}

}  // namespace

CK_RV GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    return Enter(false, [&](State& s) {
        if (!count) return CKR_ARGUMENTS_BAD;
        Slot* slot;
        if (CK_RV rv = PresentSlot(s, id, slot); rv != CKR_OK) return rv;
        // The count comes from the table, so a new entry is reported without a change here.
        CK_ULONG n = std::size(kMechanisms);
        if (!list) {
            *count = n;
            return CKR_OK;
        }
        // Nothing is written to a list that is too short; the caller gets the number needed.
        if (*count < n) {
            *count = n;
            return CKR_BUFFER_TOO_SMALL;
        }
        for (CK_ULONG i = 0; i < n; ++i) list[i] = kMechanisms[i].type;
        *count = n;
        return CKR_OK;
    });
}

CK_RV GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    return Enter(false, [&](State& s) {
        if (!info) return CKR_ARGUMENTS_BAD;
        Slot* slot;
        if (CK_RV rv = PresentSlot(s, id, slot); rv != CKR_OK) return rv;
        const MechanismEntry* m = FindMechanism(type);
        // A mechanism missing from the table is invalid here and in StartOperation alike, so both
        // give the same answer.
        if (!m) return CKR_MECHANISM_INVALID;
        *info = m->info;
        return CKR_OK;
    });
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR pubTmpl,
                      CK_ULONG pubCount, CK_ATTRIBUTE_PTR privTmpl, CK_ULONG privCount,
                      CK_OBJECT_HANDLE_PTR pubOut, CK_OBJECT_HANDLE_PTR privOut) {
    // Makes the key, splits it into two attribute sets, merges each with its template and stores
    // both. The handles are written last, so the caller gets them only for a pair that is really
    // stored.
    return Enter(true, [&](State& s) {
        if (!mechanism || !pubOut || !privOut) return CKR_ARGUMENTS_BAD;
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        CK_MECHANISM_TYPE mech = mechanism->mechanism;
        if (mech != CKM_RSA_PKCS_KEY_PAIR_GEN && mech != CKM_EC_KEY_PAIR_GEN)
            return CKR_MECHANISM_INVALID;
        // Neither mechanism takes parameters.
        if (mechanism->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
        Attributes pubT, privT;
        if (CK_RV rv = ParseTemplate(pubTmpl, pubCount, pubT); rv != CKR_OK) return rv;
        if (CK_RV rv = ParseTemplate(privTmpl, privCount, privT); rv != CKR_OK) return rv;
        CK_KEY_TYPE type = mech == CKM_RSA_PKCS_KEY_PAIR_GEN ? CKK_RSA : CKK_EC;

        // Refusals that need no key come before the generation, which takes a while.
        auto flag = [](const Attributes& a, CK_ATTRIBUTE_TYPE t, bool otherwise) {
            // Gives the template's value, or the stated default where the template is silent.
            return a.count(t) ? GetBool(a, t) : otherwise;
        };
        // A private key is private unless its template says otherwise, a public key is not. So
        // with two empty templates the user must already be logged in, and a login as security
        // officer is not enough.
        for (const Attributes* t : {&pubT, &privT}) {
            if (flag(*t, CKA_PRIVATE, t == &privT) && slot->loggedIn != CKU_USER)
                return CKR_USER_NOT_LOGGED_IN;
            // Without CKA_TOKEN the object belongs to the session, which a read-only session may
            // create.
            if (flag(*t, CKA_TOKEN, false) && !sess->readWrite) return CKR_SESSION_READ_ONLY;
        }
        PkeyPtr key;
        if (CK_RV rv = GenerateKey(mech, pubT, key); rv != CKR_OK) return rv;
        KeyObjects made;
        std::string error;
        // Divides the key into the attributes of its public and private object and a default
        // identifier.
        if (!KeyParts(key.get(), true, made, error)) return CKR_GENERAL_ERROR;
        // Without an identifier from the caller both halves get the one an import would give.
        if (!pubT.count(CKA_ID) && !privT.count(CKA_ID)) {
            made.publicKey[CKA_ID] = made.defaultId;
            made.privateKey[CKA_ID] = made.defaultId;
        } else if (!privT.count(CKA_ID)) {
            // An identifier given for one half is copied to the other, so that programs can find
            // the pair by it. If both are given they stay as they are, even when they differ.
            privT[CKA_ID] = pubT[CKA_ID];
        } else if (!pubT.count(CKA_ID)) {
            pubT[CKA_ID] = privT[CKA_ID];
        }
        // The generation's own defaults: usage comes from the templates and the standard.
        for (CK_ATTRIBUTE_TYPE t : {CKA_TOKEN, CKA_PRIVATE, CKA_VERIFY, CKA_ENCRYPT, CKA_WRAP,
                                    CKA_DERIVE, CKA_SIGN, CKA_DECRYPT, CKA_UNWRAP}) {
            // Removed before merging, since otherwise they would fill the gaps in the templates
            // and hide the defaults meant to apply.
            made.publicKey.erase(t);
            made.privateKey.erase(t);
        }
        // Both halves are completed before either is stored, so a fault in the private template
        // leaves no public key behind.
        Object pub, priv;
        if (CK_RV rv = MergeTemplate(pubT, CKO_PUBLIC_KEY, type, made.publicKey, pub.attributes);
            rv != CKR_OK)
            return rv;
        if (CK_RV rv =
                MergeTemplate(privT, CKO_PRIVATE_KEY, type, made.privateKey, priv.attributes);
            rv != CKR_OK)
            return rv;
        MarkLocal(pub.attributes, mech, false);
        MarkLocal(priv.attributes, mech, true);
        // Token objects are added to this copy and become real together in a single commit.
        Token updated = slot->token;
        // Worked out now, because the two objects are moved away by the next lines.
        bool onToken = GetBool(pub.attributes, CKA_TOKEN) || GetBool(priv.attributes, CKA_TOKEN);
        uint64_t pubUid = Store(s, *slot, h, updated, std::move(pub));
        uint64_t privUid = Store(s, *slot, h, updated, std::move(priv));
        // A pair made only for the session changes nothing on the token and needs no commit.
        if (onToken) {
            if (CK_RV rv = CommitToken(s, *slot, std::move(updated)); rv != CKR_OK) {
                // Undoes a half that was a session object and so already in the slot. A token half
                // was only in the copy and is gone with it; erasing its uid finds nothing.
                slot->sessionObjects.erase(pubUid);
                slot->sessionObjects.erase(privUid);
                slot->sessionObjectOwner.erase(pubUid);
                slot->sessionObjectOwner.erase(privUid);
                return rv;
            }
        }
        *pubOut = HandleFor(s, *slot, pubUid);
        *privOut = HandleFor(s, *slot, privUid);
        return CKR_OK;
    });
}

// Asks for a private key with CKA_SIGN; the signature itself is computed by Sign or SignFinal.
CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    return Enter(true, [&](State& s) {
        return StartOperation(s, h, m, key, CKF_SIGN, CKA_SIGN, &Session::sign);
    });
}

// Can be called twice, first with a null signature to learn the length and then with a buffer and
// the same data.
CK_RV Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
           CK_ULONG_PTR sigLen) {
    return Enter(true, [&](State& s) {
        return OnePart(s, h, &Session::sign, data, len, sig, sigLen, ComputeSignature);
    });
}

CK_RV SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
    // Only gathers the data, so the signature arguments are left empty and no key is used yet.
    return Enter(false,
                 [&](State& s) { return SignPart(s, h, data, len, nullptr, nullptr, false); });
}

CK_RV SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
    // Signs what the updates gathered. After a length query that data is kept, so the second call
    // needs only a buffer.
    return Enter(true, [&](State& s) { return SignPart(s, h, nullptr, 0, sig, sigLen, true); });
}

CK_RV DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    return Enter(true, [&](State& s) {
        return StartOperation(s, h, m, key, CKF_DECRYPT, CKA_DECRYPT, &Session::decrypt);
    });
}

// One part only: the module has no multi-part decryption here, as an RSA block comes in one piece.
CK_RV Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
              CK_ULONG_PTR outLen) {
    return Enter(true, [&](State& s) {
        return OnePart(s, h, &Session::decrypt, in, inLen, out, outLen, ComputeDecryption);
    });
}

CK_RV VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    return Enter(true, [&](State& s) {
        return StartOperation(s, h, m, key, CKF_VERIFY, CKA_VERIFY, &Session::verify);
    });
}

CK_RV Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
             CK_ULONG sigLen) {
    return Enter(true, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        // The same rule as in OnePart, written out because a verification takes the signature as
        // input and has no result to hand out.
        if (sess->verify.active && !sess->verify.data.empty()) {  // after multi-part calls
            sess->verify = Operation{};
            return CKR_OPERATION_ACTIVE;
        }
        // The data goes through Gather, so FinishVerify finds it in the same place as after
        // updates.
        if (CK_RV rv = Gather(s, h, &Session::verify, data, len); rv != CKR_OK) return rv;
        return FinishVerify(s, h, sig, sigLen);
    });
}

CK_RV VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
    return Enter(false, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        // Ends an operation of a mechanism such as CKM_ECDSA, which expects its data in one call.
        if (RefusedInParts(*sess, &Session::verify)) return CKR_FUNCTION_NOT_SUPPORTED;
        return Gather(s, h, &Session::verify, data, len);
    });
}

CK_RV VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sigLen) {
    return Enter(true, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        if (RefusedInParts(*sess, &Session::verify)) return CKR_FUNCTION_NOT_SUPPORTED;
        // Ends the operation for a wrong signature too, so another try needs a new init call.
        return FinishVerify(s, h, sig, sigLen);
    });
}

// Encryption uses the public key, so its private half need not be on the token.
CK_RV EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    return Enter(true, [&](State& s) {
        return StartOperation(s, h, m, key, CKF_ENCRYPT, CKA_ENCRYPT, &Session::encrypt);
    });
}

CK_RV Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
              CK_ULONG_PTR outLen) {
    return Enter(true, [&](State& s) {
        return OnePart(s, h, &Session::encrypt, in, inLen, out, outLen, ComputeEncryption);
    });
}

// Does without StartOperation because a digest has no key. The checks run before the old state is
// replaced, so a refused call changes nothing.
CK_RV DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m) {
    return Enter(false, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        if (!m) return CKR_ARGUMENTS_BAD;
        if (sess->digest.active) return CKR_OPERATION_ACTIVE;
        if (!DigestName(m->mechanism)) return CKR_MECHANISM_INVALID;
        if (m->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
        sess->digest = Operation{};
        sess->digest.active = true;
        sess->digest.mechanism = m->mechanism;
        return CKR_OK;
    });
}

// Shares OnePart with signing and encryption; no key is made, since KeyMakerFor returns none for
// digests.
CK_RV Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
             CK_ULONG_PTR outLen) {
    return Enter(false, [&](State& s) {
        return OnePart(s, h, &Session::digest, in, inLen, out, outLen, ComputeDigest);
    });
}

CK_RV DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen) {
    // Each piece is stored, not hashed, so memory use grows with the input until the digest is
    // finished.
    return Enter(false, [&](State& s) { return Gather(s, h, &Session::digest, in, inLen); });
}

CK_RV DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    return Enter(false, [&](State& s) {
        // An operation with no updates gives the digest of empty input, which is a valid result.
        return Finish(s, h, &Session::digest, out, outLen, ComputeDigest);
    });
}

CK_RV GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len) {
    return Enter(false, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        if (len && !out) return CKR_ARGUMENTS_BAD;
        // Keeps one request to at most 2147483647 bytes.
        if (len > static_cast<CK_ULONG>(INT32_MAX)) return CKR_DATA_LEN_RANGE;
        // A request for no bytes succeeds without calling the generator, so a null buffer is fine
        // then.
        return len == 0 || RAND_bytes_ex(CryptoLibrary(), out, len, 0) == 1 ? CKR_OK
                                                                            : CKR_FUNCTION_FAILED;
    });
}

// The session is checked first, so a bad handle is reported as such and not as a missing feature.
CK_RV SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG) {
    return Enter(false, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        return CKR_RANDOM_SEED_NOT_SUPPORTED;  // the generator seeds itself
    });
}

// A leftover of the standard from when functions could run in parallel; for a valid session it has
// this one fixed answer.
CK_RV GetFunctionStatus(CK_SESSION_HANDLE h) {
    return Enter(false, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        return CKR_FUNCTION_NOT_PARALLEL;
    });
}

// The standard gives both old calls the same answer, so one stands in for the other.
CK_RV CancelFunction(CK_SESSION_HANDLE h) {
    return GetFunctionStatus(h);
}

}  // namespace tavrin
