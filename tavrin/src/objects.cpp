// Token and session objects: creation, search, attributes, destruction.
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "entries.h"
#include "module_state.h"

namespace tavrin {

namespace {

const std::set<CK_ATTRIBUTE_TYPE> kUlongAttributes = {CKA_CLASS,
                                                      CKA_KEY_TYPE,
                                                      CKA_CERTIFICATE_TYPE,
                                                      CKA_MODULUS_BITS,
                                                      CKA_CERTIFICATE_CATEGORY,
                                                      CKA_JAVA_MIDP_SECURITY_DOMAIN,
                                                      CKA_NAME_HASH_ALGORITHM,
                                                      CKA_VALUE_LEN,
                                                      CKA_KEY_GEN_MECHANISM};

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

Bytes Ulong(CK_ULONG v) {
    Bytes b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}

Bytes Bool(bool v) {
    return Bytes{static_cast<uint8_t>(v ? CK_TRUE : CK_FALSE)};
}

bool GetUlong(const std::map<unsigned long, Bytes>& a, CK_ATTRIBUTE_TYPE t, CK_ULONG& v) {
    auto it = a.find(t);
    if (it == a.end() || it->second.size() != sizeof v) return false;
    memcpy(&v, it->second.data(), sizeof v);
    return true;
}

bool GetBool(const std::map<unsigned long, Bytes>& a, CK_ATTRIBUTE_TYPE t) {
    auto it = a.find(t);
    return it != a.end() && it->second.size() == 1 && it->second[0];
}

CK_RV ParseTemplate(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, std::map<unsigned long, Bytes>& out) {
    if (count && !tmpl) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = tmpl[i];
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

void Default(std::map<unsigned long, Bytes>& a, CK_ATTRIBUTE_TYPE t, Bytes v) {
    a.emplace(t, std::move(v));
}

// Subject, issuer and serial number of a certificate template that names only its value.
void CertificateDefaults(std::map<unsigned long, Bytes>& a) {
    const Bytes& der = a[CKA_VALUE];
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return;
    auto encode = [](auto* item, auto encoder) {
        unsigned char* out = nullptr;
        int n = encoder(item, &out);
        Bytes b;
        if (n > 0) b.assign(out, out + n);
        OPENSSL_free(out);
        return b;
    };
    if (!a.count(CKA_SUBJECT)) a[CKA_SUBJECT] = encode(X509_get_subject_name(cert), i2d_X509_NAME);
    if (!a.count(CKA_ISSUER)) a[CKA_ISSUER] = encode(X509_get_issuer_name(cert), i2d_X509_NAME);
    if (!a.count(CKA_SERIAL_NUMBER))
        a[CKA_SERIAL_NUMBER] = encode(X509_get0_serialNumber(cert), i2d_ASN1_INTEGER);
    X509_free(cert);
}

CK_RV CompleteObject(std::map<unsigned long, Bytes>& a) {
    CK_ULONG cls;
    if (!a.count(CKA_CLASS)) return CKR_TEMPLATE_INCOMPLETE;
    GetUlong(a, CKA_CLASS, cls);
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
        default:
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    Default(a, CKA_TOKEN, Bool(false));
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
        if (type == CKC_X_509) {
            if (!a.count(CKA_VALUE)) return CKR_TEMPLATE_INCOMPLETE;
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
    Default(a, CKA_KEY_GEN_MECHANISM, Ulong(CK_UNAVAILABLE_INFORMATION));
    auto need = [&](std::initializer_list<CK_ATTRIBUTE_TYPE> types) {
        for (auto t : types)
            if (!a.count(t)) return false;
        return true;
    };
    if (cls == CKO_PUBLIC_KEY) {
        if (keyType == CKK_RSA && !need({CKA_MODULUS, CKA_PUBLIC_EXPONENT}))
            return CKR_TEMPLATE_INCOMPLETE;
        if (keyType == CKK_EC && !need({CKA_EC_PARAMS, CKA_EC_POINT}))
            return CKR_TEMPLATE_INCOMPLETE;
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
        if (keyType == CKK_RSA && !need({CKA_MODULUS, CKA_PRIVATE_EXPONENT}))
            return CKR_TEMPLATE_INCOMPLETE;
        if (keyType == CKK_EC && !need({CKA_EC_PARAMS, CKA_VALUE})) return CKR_TEMPLATE_INCOMPLETE;
        Default(a, CKA_SUBJECT, {});
        Default(a, CKA_DECRYPT, Bool(keyType == CKK_RSA));
        Default(a, CKA_SIGN, Bool(true));
        Default(a, CKA_SIGN_RECOVER, Bool(false));
        Default(a, CKA_UNWRAP, Bool(keyType == CKK_RSA));
        Default(a, CKA_SENSITIVE, Bool(true));
        Default(a, CKA_EXTRACTABLE, Bool(false));
        Default(a, CKA_ALWAYS_SENSITIVE, Bool(false));
        Default(a, CKA_NEVER_EXTRACTABLE, Bool(false));
        Default(a, CKA_ALWAYS_AUTHENTICATE, Bool(false));
        Default(a, CKA_WRAP_WITH_TRUSTED, Bool(false));
        return CKR_OK;
    }
    Default(a, CKA_SENSITIVE, Bool(true));
    Default(a, CKA_EXTRACTABLE, Bool(false));
    return CKR_OK;
}

bool IsSecret(const std::map<unsigned long, Bytes>& a, CK_ATTRIBUTE_TYPE t) {
    CK_ULONG cls = 0;
    GetUlong(a, CKA_CLASS, cls);
    if (cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY) return false;
    if (!kSecretParts.count(t)) return false;
    return GetBool(a, CKA_SENSITIVE) || !GetBool(a, CKA_EXTRACTABLE);
}

bool Matches(const Object& o, const std::map<unsigned long, Bytes>& tmpl) {
    for (const auto& [t, v] : tmpl) {
        auto it = o.attributes.find(t);
        if (it == o.attributes.end() || it->second != v) return false;
    }
    return true;
}

}  // namespace

CK_RV CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object) {
    if (!object) return CKR_ARGUMENTS_BAD;
    return Enter(true, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        Object o;
        if (CK_RV rv = ParseTemplate(tmpl, count, o.attributes); rv != CKR_OK) return rv;
        if (CK_RV rv = CompleteObject(o.attributes); rv != CKR_OK) return rv;
        bool onToken = GetBool(o.attributes, CKA_TOKEN);
        if (GetBool(o.attributes, CKA_PRIVATE) && slot->loggedIn != CKU_USER)
            return CKR_USER_NOT_LOGGED_IN;
        if (!onToken) {
            o.uid = slot->nextSessionUid++;
            uint64_t uid = o.uid;
            slot->sessionObjects[uid] = std::move(o);
            slot->sessionObjectOwner[uid] = h;
            *object = HandleFor(s, *slot, uid);
            return CKR_OK;
        }
        if (!sess->readWrite) return CKR_SESSION_READ_ONLY;
        Token updated = slot->token;
        o.uid = updated.nextUid++;
        uint64_t uid = o.uid;
        updated.objects.push_back(std::move(o));
        if (CK_RV rv = CommitToken(s, *slot, std::move(updated)); rv != CKR_OK) return rv;
        *object = HandleFor(s, *slot, uid);
        return CKR_OK;
    });
}

CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle) {
    return Enter(true, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        bool onToken = false;
        Object* o = FindObject(s, *slot, handle, &onToken);
        if (!o) return CKR_OBJECT_HANDLE_INVALID;
        if (!GetBool(o->attributes, CKA_DESTROYABLE)) return CKR_ACTION_PROHIBITED;
        uint64_t uid = o->uid;
        if (onToken) {
            if (!sess->readWrite) return CKR_SESSION_READ_ONLY;
            Token updated = slot->token;
            std::erase_if(updated.objects, [&](const Object& x) { return x.uid == uid; });
            if (CK_RV rv = CommitToken(s, *slot, std::move(updated)); rv != CKR_OK) return rv;
        } else {
            slot->sessionObjects.erase(uid);
            slot->sessionObjectOwner.erase(uid);
        }
        slot->handles.erase(uid);
        s.objects.erase(handle);
        return CKR_OK;
    });
}

CK_RV GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle, CK_ULONG_PTR size) {
    if (!size) return CKR_ARGUMENTS_BAD;
    return Enter(true, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        Object* o = FindObject(s, *slot, handle);
        if (!o) return CKR_OBJECT_HANDLE_INVALID;
        CK_ULONG total = 0;
        for (const auto& [t, v] : o->attributes) total += sizeof(CK_ATTRIBUTE) + v.size();
        *size = total;
        return CKR_OK;
    });
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count) {
    if (count && !tmpl) return CKR_ARGUMENTS_BAD;
    return Enter(true, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        Object* o = FindObject(s, *slot, handle);
        if (!o) return CKR_OBJECT_HANDLE_INVALID;
        CK_RV result = CKR_OK;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_ATTRIBUTE& a = tmpl[i];
            auto it = o->attributes.find(a.type);
            if (it == o->attributes.end()) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = CKR_ATTRIBUTE_TYPE_INVALID;
            } else if (IsSecret(o->attributes, a.type)) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = CKR_ATTRIBUTE_SENSITIVE;
            } else if (!a.pValue) {
                a.ulValueLen = it->second.size();
            } else if (a.ulValueLen < it->second.size()) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = CKR_BUFFER_TOO_SMALL;
            } else {
                if (!it->second.empty()) memcpy(a.pValue, it->second.data(), it->second.size());
                a.ulValueLen = it->second.size();
            }
        }
        return result;
    });
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count) {
    return Enter(true, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        bool onToken = false;
        Object* o = FindObject(s, *slot, handle, &onToken);
        if (!o) return CKR_OBJECT_HANDLE_INVALID;
        std::map<unsigned long, Bytes> changes;
        if (CK_RV rv = ParseTemplate(tmpl, count, changes); rv != CKR_OK) return rv;
        if (onToken && !sess->readWrite) return CKR_SESSION_READ_ONLY;
        if (!GetBool(o->attributes, CKA_MODIFIABLE)) return CKR_ACTION_PROHIBITED;
        for (const auto& [t, v] : changes) {
            if (kFixedAttributes.count(t)) return CKR_ATTRIBUTE_READ_ONLY;
            if (t == CKA_SENSITIVE && GetBool(o->attributes, t) && !v[0])
                return CKR_ATTRIBUTE_READ_ONLY;
            if (t == CKA_EXTRACTABLE && !GetBool(o->attributes, t) && v[0])
                return CKR_ATTRIBUTE_READ_ONLY;
            if (t == CKA_PRIVATE && v[0] && slot->loggedIn != CKU_USER)
                return CKR_USER_NOT_LOGGED_IN;
        }
        if (!onToken) {
            for (auto& [t, v] : changes) o->attributes[t] = std::move(v);
            return CKR_OK;
        }
        uint64_t uid = o->uid;
        Token updated = slot->token;
        for (auto& x : updated.objects)
            if (x.uid == uid)
                for (auto& [t, v] : changes) x.attributes[t] = v;
        return CommitToken(s, *slot, std::move(updated));
    });
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    return Enter(true, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        if (sess->finding) return CKR_OPERATION_ACTIVE;
        std::map<unsigned long, Bytes> want;
        if (count && !tmpl) return CKR_ARGUMENTS_BAD;
        for (CK_ULONG i = 0; i < count; ++i) {
            auto* p = static_cast<const uint8_t*>(tmpl[i].pValue);
            if (!p && tmpl[i].ulValueLen) return CKR_ATTRIBUTE_VALUE_INVALID;
            want[tmpl[i].type] = p ? Bytes(p, p + tmpl[i].ulValueLen) : Bytes{};
        }
        sess->found.clear();
        sess->foundPos = 0;
        for (const auto& o : slot->token.objects)
            if (ObjectVisible(*slot, o) && Matches(o, want))
                sess->found.push_back(HandleFor(s, *slot, o.uid));
        for (const auto& [uid, o] : slot->sessionObjects)
            if (ObjectVisible(*slot, o) && Matches(o, want))
                sess->found.push_back(HandleFor(s, *slot, uid));
        sess->finding = true;
        return CKR_OK;
    });
}

CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                  CK_ULONG_PTR count) {
    if (!count || (!objects && max)) return CKR_ARGUMENTS_BAD;
    return Enter(false, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        if (!sess->finding) return CKR_OPERATION_NOT_INITIALIZED;
        CK_ULONG n = 0;
        while (n < max && sess->foundPos < sess->found.size()) {
            CK_OBJECT_HANDLE candidate = sess->found[sess->foundPos++];
            if (FindObject(s, *slot, candidate)) objects[n++] = candidate;  // still there
        }
        *count = n;
        return CKR_OK;
    });
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE h) {
    return Enter(false, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        if (!sess->finding) return CKR_OPERATION_NOT_INITIALIZED;
        sess->finding = false;
        sess->found.clear();
        return CKR_OK;
    });
}

}  // namespace tavrin
