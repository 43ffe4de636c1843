/*
 * Turns a caller's PKCS#11 template into the full attribute map of an object, and later decides
 * from that same map which attributes may be read or changed. ParseTemplate copies and size-checks
 * the raw values; CompleteObject has to run after it, because it reads the class without testing
 * its length again. The sets below hold the policy: two drive the size checks, the others mark
 * what a template may not set, what stays fixed and what stays secret. Values are kept as raw
 * bytes, which the small Ulong and Bool helpers convert. Nothing is remembered between calls.
 */
#include "object_rules.h"

#include <openssl/x509.h>

#include <cstring>
#include <set>

#include "key_objects.h"

namespace tavrin {

namespace {

// ParseTemplate demands exactly sizeof(CK_ULONG) bytes for these. A numeric attribute left out of
// this set would be stored at whatever length the caller gave, and GetUlong would then treat a
// wrong length as absent.
const std::set<CK_ATTRIBUTE_TYPE> kUlongAttributes = {CKA_CLASS,
                                                      CKA_KEY_TYPE,
                                                      CKA_CERTIFICATE_TYPE,
                                                      CKA_MODULUS_BITS,
                                                      CKA_CERTIFICATE_CATEGORY,
                                                      CKA_JAVA_MIDP_SECURITY_DOMAIN,
                                                      CKA_NAME_HASH_ALGORITHM,
                                                      CKA_VALUE_LEN,
                                                      CKA_KEY_GEN_MECHANISM};

// ParseTemplate demands exactly one byte for these. SetAttributeValue reads v[0] of CKA_SENSITIVE,
// CKA_EXTRACTABLE and CKA_PRIVATE with no length check of its own, so those three must stay in
// this set.
const std::set<CK_ATTRIBUTE_TYPE> kBoolAttributes = {CKA_TOKEN,
                                                     CKA_PRIVATE,
                                                     CKA_MODIFIABLE,
                                                     CKA_SENSITIVE,
                                                     CKA_ENCRYPT,
                                                     CKA_DECRYPT,
                                                     CKA_WRAP,
                                                     CKA_UNWRAP,
                                                     CKA_SIGN,
                                                     CKA_SIGN_RECOVER,
                                                     CKA_VERIFY,
                                                     CKA_VERIFY_RECOVER,
                                                     CKA_DERIVE,
                                                     CKA_EXTRACTABLE,
                                                     CKA_TRUSTED,
                                                     CKA_ALWAYS_AUTHENTICATE,
                                                     CKA_WRAP_WITH_TRUSTED,
                                                     CKA_COPYABLE,
                                                     CKA_DESTROYABLE,
                                                     CKA_LOCAL,
                                                     CKA_ALWAYS_SENSITIVE,
                                                     CKA_NEVER_EXTRACTABLE};

// Set by the token itself, never by a template.
const std::set<CK_ATTRIBUTE_TYPE> kTokenSetAttributes = {CKA_LOCAL, CKA_ALWAYS_SENSITIVE,
                                                         CKA_NEVER_EXTRACTABLE};

// Fixed once the object exists.
const std::set<CK_ATTRIBUTE_TYPE> kFixedAttributes = {CKA_CLASS,
                                                      CKA_KEY_TYPE,
                                                      CKA_CERTIFICATE_TYPE,
                                                      CKA_TOKEN,
                                                      CKA_LOCAL,
                                                      CKA_ALWAYS_SENSITIVE,
                                                      CKA_NEVER_EXTRACTABLE,
                                                      CKA_MODULUS_BITS,
                                                      CKA_KEY_GEN_MECHANISM,
                                                      CKA_COPYABLE,
                                                      CKA_DESTROYABLE,
                                                      CKA_MODIFIABLE};

// Key material that leaves the card only from a non-sensitive, extractable key.
const std::set<CK_ATTRIBUTE_TYPE> kSecretParts = {
    CKA_PRIVATE_EXPONENT, CKA_PRIME_1,     CKA_PRIME_2, CKA_EXPONENT_1,
    CKA_EXPONENT_2,       CKA_COEFFICIENT, CKA_VALUE};

// What a key is made of; changing it would make it another key under the same name.
const std::set<CK_ATTRIBUTE_TYPE> kKeyMaterial = {
    CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,   CKA_PRIME_2,
    CKA_EXPONENT_1, CKA_EXPONENT_2,      CKA_COEFFICIENT,      CKA_EC_PARAMS, CKA_EC_POINT,
    CKA_VALUE,      CKA_VALUE_LEN};

}  // namespace

// Keeps the host's byte order and width, so the result equals byte for byte what a caller on the
// same machine puts in a template. Searches rely on that, as they compare raw bytes.
Bytes Ulong(CK_ULONG v) {
    Bytes b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}

// One byte, the only length that ParseTemplate lets through and GetBool accepts for a flag.
Bytes Bool(bool v) {
    return Bytes{static_cast<uint8_t>(v ? CK_TRUE : CK_FALSE)};
}

// Leaves v untouched when it returns false, so a caller that ignores the result must set v
// beforehand or know that the attribute is present with the right size.
bool GetUlong(const std::map<unsigned long, Bytes>& a, CK_ATTRIBUTE_TYPE t, CK_ULONG& v) {
    auto it = a.find(t);
    if (it == a.end() || it->second.size() != sizeof v) return false;
    memcpy(&v, it->second.data(), sizeof v);
    return true;
}

// A missing attribute, or one that is not one byte long, reads as false. An object without
// CKA_DESTROYABLE therefore counts as not destroyable, and a key without CKA_EXTRACTABLE as not
// extractable.
bool GetBool(const std::map<unsigned long, Bytes>& a, CK_ATTRIBUTE_TYPE t) {
    auto it = a.find(t);
    return it != a.end() && it->second.size() == 1 && it->second[0];
}

// Expects an empty map, since a type already in it is taken for a repeat. On failure the entries
// copied so far stay in the map, so callers pass a local one and drop it.
CK_RV ParseTemplate(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, std::map<unsigned long, Bytes>& out) {
    if (count && !tmpl) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = tmpl[i];
        // A null pointer is accepted only with length 0, and is stored as an empty value.
        if (!a.pValue && a.ulValueLen) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (kUlongAttributes.count(a.type) && a.ulValueLen != sizeof(CK_ULONG))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (kBoolAttributes.count(a.type) && a.ulValueLen != 1) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (out.count(a.type)) return CKR_TEMPLATE_INCONSISTENT;
        auto* p = static_cast<const uint8_t*>(a.pValue);
        out[a.type] = p ? Bytes(p, p + a.ulValueLen) : Bytes{};
    }
    return CKR_OK;
}

namespace {

// emplace does nothing when the type is already there, so the caller's value wins over a default,
// and an earlier default wins over a later one.
void Default(std::map<unsigned long, Bytes>& a, CK_ATTRIBUTE_TYPE t, Bytes v) {
    a.emplace(t, std::move(v));
}

// Subject, issuer and serial number of a certificate template that names only its value.
void CertificateDefaults(std::map<unsigned long, Bytes>& a) {
    const Bytes& der = a[CKA_VALUE];
    const unsigned char* p = der.data();
    // d2i_X509 moves the pointer it is given past the bytes it has read, hence the separate p.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // A value that does not parse is not refused: the three attributes stay absent, and
    // CompleteObject then fills them with empty values.
    if (!cert) return;
    if (!a.count(CKA_SUBJECT)) a[CKA_SUBJECT] = Der(X509_get_subject_name(cert), i2d_X509_NAME);
    if (!a.count(CKA_ISSUER)) a[CKA_ISSUER] = Der(X509_get_issuer_name(cert), i2d_X509_NAME);
    if (!a.count(CKA_SERIAL_NUMBER))
        a[CKA_SERIAL_NUMBER] = Der(X509_get0_serialNumber(cert), i2d_ASN1_INTEGER);
    // The names and the serial number belong to cert, so they have to be encoded before it is
    // freed.
    X509_free(cert);
}

}  // namespace

// Works on the map in place and may leave some defaults behind when it fails, so the map is of use
// only after CKR_OK. CreateObject looks at CKA_TOKEN and CKA_PRIVATE only after this call, because
// both may come from the defaults.
CK_RV CompleteObject(std::map<unsigned long, Bytes>& a) {
    CK_ULONG cls;
    if (!a.count(CKA_CLASS)) return CKR_TEMPLATE_INCOMPLETE;
    GetUlong(a, CKA_CLASS, cls);
    // This check must come before the defaults, which add these same attributes to keys. For that
    // reason a key's map that is already complete cannot be passed through again: its CKA_LOCAL
    // would be refused.
    for (CK_ATTRIBUTE_TYPE t : kTokenSetAttributes)
        if (a.count(t)) return CKR_ATTRIBUTE_READ_ONLY;
    bool isKey = cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY;
    switch (cls) {
        case CKO_DATA:
        case CKO_CERTIFICATE:
        case CKO_PUBLIC_KEY:
        case CKO_PRIVATE_KEY:
        case CKO_SECRET_KEY:
            break;
        // Other classes are turned away here, so the code below deals only with data, certificates
        // and keys.
        default:
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    Default(a, CKA_TOKEN, Bool(false));
    // Private and secret keys are private unless the template says otherwise, so creating one
    // without that attribute needs a user login.
    Default(a, CKA_PRIVATE, Bool(cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY));
    Default(a, CKA_MODIFIABLE, Bool(true));
    Default(a, CKA_COPYABLE, Bool(true));
    Default(a, CKA_DESTROYABLE, Bool(true));
    Default(a, CKA_LABEL, {});
    if (cls == CKO_DATA) {
        Default(a, CKA_APPLICATION, {});
        Default(a, CKA_OBJECT_ID, {});
        Default(a, CKA_VALUE, {});
        return CKR_OK;
    }
    if (cls == CKO_CERTIFICATE) {
        CK_ULONG type;
        if (!GetUlong(a, CKA_CERTIFICATE_TYPE, type)) return CKR_TEMPLATE_INCOMPLETE;
        Default(a, CKA_TRUSTED, Bool(false));
        Default(a, CKA_CERTIFICATE_CATEGORY, Ulong(0));
        Default(a, CKA_CHECK_VALUE, {});
        Default(a, CKA_START_DATE, {});
        Default(a, CKA_END_DATE, {});
        // Only X.509 certificates must bring a value; other certificate types are accepted without
        // one.
        if (type == CKC_X_509) {
            if (!a.count(CKA_VALUE)) return CKR_TEMPLATE_INCOMPLETE;
            // Has to run before the empty defaults below. Once CKA_SUBJECT exists, even empty, the
            // subject from the certificate would no longer be filled in.
            CertificateDefaults(a);
            Default(a, CKA_SUBJECT, {});
            Default(a, CKA_ID, {});
            Default(a, CKA_ISSUER, {});
            Default(a, CKA_SERIAL_NUMBER, {});
            Default(a, CKA_URL, {});
            Default(a, CKA_HASH_OF_SUBJECT_PUBLIC_KEY, {});
            Default(a, CKA_HASH_OF_ISSUER_PUBLIC_KEY, {});
            Default(a, CKA_JAVA_MIDP_SECURITY_DOMAIN, Ulong(0));
            Default(a, CKA_NAME_HASH_ALGORITHM, Ulong(CKM_SHA_1));
        }
        return CKR_OK;
    }
    if (!isKey) return CKR_OK;
    CK_ULONG keyType;
    if (!GetUlong(a, CKA_KEY_TYPE, keyType)) return CKR_TEMPLATE_INCOMPLETE;
    Default(a, CKA_ID, {});
    Default(a, CKA_START_DATE, {});
    Default(a, CKA_END_DATE, {});
    Default(a, CKA_DERIVE, Bool(false));
    Default(a, CKA_LOCAL, Bool(false));
    // Together with CKA_LOCAL false this says that the key was supplied from outside and not
    // generated on the token.
    Default(a, CKA_KEY_GEN_MECHANISM, Ulong(CK_UNAVAILABLE_INFORMATION));
    Default(a, CKA_ALLOWED_MECHANISMS, {});
    // Tests presence only; an attribute given with an empty value counts as there.
    auto need = [&](std::initializer_list<CK_ATTRIBUTE_TYPE> types) {
        for (auto t : types)
            if (!a.count(t)) return false;
        return true;
    };
    if (cls == CKO_PUBLIC_KEY) {
        // Only RSA and EC keys are checked for their parts; a public key of another type passes
        // with whatever the template holds.
        if (keyType == CKK_RSA && !need({CKA_MODULUS, CKA_PUBLIC_EXPONENT}))
            return CKR_TEMPLATE_INCOMPLETE;
        if (keyType == CKK_EC && !need({CKA_EC_PARAMS, CKA_EC_POINT}))
            return CKR_TEMPLATE_INCOMPLETE;
        // Taken from the byte length: a modulus of 256 bytes gives 256 * 8 = 2048.
        if (keyType == CKK_RSA) Default(a, CKA_MODULUS_BITS, Ulong(a[CKA_MODULUS].size() * 8));
        Default(a, CKA_SUBJECT, {});
        Default(a, CKA_ENCRYPT, Bool(keyType == CKK_RSA));
        Default(a, CKA_VERIFY, Bool(true));
        Default(a, CKA_VERIFY_RECOVER, Bool(false));
        Default(a, CKA_WRAP, Bool(keyType == CKK_RSA));
        Default(a, CKA_TRUSTED, Bool(false));
        return CKR_OK;
    }
    if (cls == CKO_PRIVATE_KEY) {
        // The primes and the other CRT values are optional for RSA. An EC key keeps its private
        // scalar in CKA_VALUE, which is why that type is among the secret parts.
        if (keyType == CKK_RSA && !need({CKA_MODULUS, CKA_PRIVATE_EXPONENT}))
            return CKR_TEMPLATE_INCOMPLETE;
        if (keyType == CKK_EC && !need({CKA_EC_PARAMS, CKA_VALUE})) return CKR_TEMPLATE_INCOMPLETE;
        Default(a, CKA_SUBJECT, {});
        Default(a, CKA_DECRYPT, Bool(keyType == CKK_RSA));
        Default(a, CKA_SIGN, Bool(true));
        Default(a, CKA_SIGN_RECOVER, Bool(false));
        Default(a, CKA_UNWRAP, Bool(keyType == CKK_RSA));
        // A template that says nothing about protection gets the strictest setting: sensitive and
        // not extractable.
        Default(a, CKA_SENSITIVE, Bool(true));
        Default(a, CKA_EXTRACTABLE, Bool(false));
        Default(a, CKA_ALWAYS_SENSITIVE, Bool(false));
        Default(a, CKA_NEVER_EXTRACTABLE, Bool(false));
        Default(a, CKA_ALWAYS_AUTHENTICATE, Bool(false));
        Default(a, CKA_WRAP_WITH_TRUSTED, Bool(false));
        return CKR_OK;
    }
    // Secret keys: every attribute of the standard's secret key table, with its default.
    Default(a, CKA_SENSITIVE, Bool(true));
    Default(a, CKA_EXTRACTABLE, Bool(false));
    Default(a, CKA_ENCRYPT, Bool(true));
    Default(a, CKA_DECRYPT, Bool(true));
    Default(a, CKA_SIGN, Bool(true));
    Default(a, CKA_VERIFY, Bool(true));
    Default(a, CKA_WRAP, Bool(true));
    Default(a, CKA_UNWRAP, Bool(true));
    Default(a, CKA_ALWAYS_SENSITIVE, Bool(false));
    Default(a, CKA_NEVER_EXTRACTABLE, Bool(false));
    Default(a, CKA_CHECK_VALUE, {});
    Default(a, CKA_WRAP_WITH_TRUSTED, Bool(false));
    Default(a, CKA_TRUSTED, Bool(false));
    Default(a, CKA_WRAP_TEMPLATE, {});
    Default(a, CKA_UNWRAP_TEMPLATE, {});
    Default(a, CKA_VALUE, {});
    // The value's own default comes first, so the length is set even for a key without one: a
    // missing value gives 0, a value of 16 bytes gives 16.
    if (auto v = a.find(CKA_VALUE); v != a.end())
        Default(a, CKA_VALUE_LEN, Ulong(v->second.size()));
    return CKR_OK;
}

// The class is tested first because CKA_VALUE is also the content of certificates and data
// objects, which stays readable. A key's part is open only with CKA_SENSITIVE false and
// CKA_EXTRACTABLE true; with both false it is still withheld.
bool IsSecretAttribute(const std::map<unsigned long, Bytes>& a, CK_ATTRIBUTE_TYPE t) {
    CK_ULONG cls = 0;
    GetUlong(a, CKA_CLASS, cls);
    if (cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY) return false;
    if (!kSecretParts.count(t)) return false;
    return GetBool(a, CKA_SENSITIVE) || !GetBool(a, CKA_EXTRACTABLE);
}

// Looks at the type alone, not at the new value, so writing back the same value is refused too.
bool IsFixedAttribute(const std::map<unsigned long, Bytes>& a, CK_ATTRIBUTE_TYPE t) {
    if (kFixedAttributes.count(t)) return true;
    CK_ULONG cls = 0;
    GetUlong(a, CKA_CLASS, cls);
    switch (cls) {
        case CKO_CERTIFICATE:
            return t == CKA_VALUE;
        case CKO_PUBLIC_KEY:
        case CKO_PRIVATE_KEY:
        case CKO_SECRET_KEY:
            // A public key may still change CKA_PRIVATE, while a private or secret key may not, so
            // it cannot be made visible without login after its creation.
            return kKeyMaterial.count(t) > 0 || (cls != CKO_PUBLIC_KEY && t == CKA_PRIVATE);
        default:
            return false;
    }
}

}  // namespace tavrin
