// Import of a certificate file, or of a PKCS#12 file's certificate with its key
// pair, onto the token. The file is decoded once (Init), written through the
// slot's logged-in session (Import) and released (Final).
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "cert_objects.h"
#include "key_template.h"
#include "module_state.h"
#include "toolkit/cert_details.h"
#include "toolkit/der_pkcs12.h"

namespace cardlayer::certs {
namespace {

struct ImportState {
    std::mutex mutex;
    PKCS12Store store{};  // store.parsed is the import's "parsed" flag
};

ImportState& importState() {
    static ImportState instance;
    return instance;
}

void releaseDecoded(PKCS12Store& store) {
    PKCS12_free(store.pkcs12);
    X509_free(store.certificate);
    EVP_PKEY_free(store.privateKey);
    sk_X509_pop_free(store.caCertificates, X509_free);
    store.pkcs12 = nullptr;
    store.certificate = nullptr;
    store.privateKey = nullptr;
    store.caCertificates = nullptr;
}

// A password copied out of the caller's text, cleared when it goes.
class Secret {
  public:
    explicit Secret(const std::string& text) : bytes_(text.begin(), text.end()) {
        bytes_.push_back('\0');
    }
    ~Secret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    const char* c_str() const { return bytes_.data(); }

  private:
    std::vector<char> bytes_;
};

bool openPkcs12(PKCS12Store& store, const std::string& password) {
    Secret secret(password);
    X509_free(store.certificate);
    EVP_PKEY_free(store.privateKey);
    sk_X509_pop_free(store.caCertificates, X509_free);
    store.certificate = nullptr;
    store.privateKey = nullptr;
    store.caCertificates = nullptr;
    return PKCS12_parse(store.pkcs12, secret.c_str(), &store.privateKey, &store.certificate,
                        &store.caCertificates) == 1;
}

X509* decodeCertificate(const Bytes& bytes) {
    if (bytes.empty()) return nullptr;
    BIO* der = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    X509* certificate = der ? d2i_X509_bio(der, nullptr) : nullptr;
    BIO_free(der);
    if (certificate == nullptr) {
        BIO* pem = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
        certificate = pem ? PEM_read_bio_X509(pem, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(pem);
    }
    return certificate;
}

// The values every object of the import carries.
struct CertificateValues {
    Bytes der;
    Bytes subject;  // DER Names, as other PKCS#11 applications read them
    Bytes issuer;
    Bytes serial;  // DER INTEGER
    std::string label;
    bool rootCA = false;
    bool hasKeyId = false;
    unsigned char keyId[20] = {};
    std::uint32_t usageClass = 0;
    bool nonRepudiation = false;
};

bool describe(const Bytes& der, CertificateValues& values) {
    const unsigned char* in = der.data();
    X509* certificate = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
    if (certificate == nullptr) return false;
    values.der = der;
    values.subject = derOf(i2d_X509_NAME, X509_get_subject_name(certificate));
    values.issuer = derOf(i2d_X509_NAME, X509_get_issuer_name(certificate));
    values.serial = derOf(i2d_ASN1_INTEGER, X509_get0_serialNumber(certificate));
    X509_free(certificate);

    auto details = std::make_unique<CERT_DETAILS>();
    std::memset(details.get(), 0, sizeof *details);
    GetCertificateDetails(der.data(), der.size(), details.get());
    // The subject's common name: what other programs show and find a certificate by. The
    // listing's caption (subject and issuer) is made when listing, not stored.
    values.label = std::string(details->subjectName, strnlen(details->subjectName, 256));
    values.rootCA = details->rootCA != 0;
    values.usageClass = details->usageClass;
    values.nonRepudiation = details->nonRepudiation != 0;
    if (details->keyBits > 0) {
        std::size_t length = std::min<std::size_t>((details->keyBits + 7) / 8, 65535);
        derive_id_from_publicKey(details->keyValue, length, values.keyId);
        values.hasKeyId = true;
    }
    return true;
}

// The file's key on the halves of the shared key pair template.
KeyPairTemplates keyTemplates(const PRIV_KEY& key, const CertificateValues& values, const Bytes& id,
                              const KeyUsage& usage) {
    const bool ec = key.type == PRIV_KEY_TYPE_EC;
    KeyPairTemplates t = keyPairTemplates(ec ? CKK_EC : CKK_RSA, usage, values.label, id);
    Template& priv = t.privateKey;
    Template& pub = t.publicKey;
    priv.add(CKA_SUBJECT, values.subject);
    if (ec) {
        priv.add(CKA_VALUE, key.ec.privateValue, key.ec.privateValueLength);
        priv.add(CKA_EC_PARAMS, key.ec.parameters, key.ec.parametersLength);
        pub.add(CKA_EC_POINT, ecPointAttribute(key.ec.point, key.ec.pointLength));
        pub.add(CKA_EC_PARAMS, key.ec.parameters, key.ec.parametersLength);
    } else {
        const PRIV_KEY_RSA& rsa = key.rsa;
        priv.add(CKA_MODULUS, rsa.modulus, rsa.modulusLength);
        priv.add(CKA_PUBLIC_EXPONENT, rsa.publicExponent, rsa.publicExponentLength);
        priv.add(CKA_PRIVATE_EXPONENT, rsa.privateExponent, rsa.modulusLength);
        priv.add(CKA_PRIME_1, rsa.prime1, rsa.prime1Length);
        priv.add(CKA_PRIME_2, rsa.prime2, rsa.prime2Length);
        priv.add(CKA_EXPONENT_1, rsa.exponent1, rsa.exponent1Length);
        priv.add(CKA_EXPONENT_2, rsa.exponent2, rsa.exponent2Length);
        priv.add(CKA_COEFFICIENT, rsa.coefficient, rsa.coefficientLength);
        pub.add(CKA_MODULUS, rsa.modulus, rsa.modulusLength);
        pub.add(CKA_PUBLIC_EXPONENT, rsa.publicExponent, rsa.publicExponentLength);
    }
    return t;
}

Template certificateTemplate(const CertificateValues& values, const Bytes* id) {
    Template t;
    if (id) t.add(CKA_ID, *id);
    t.add(CKA_LABEL, values.label);
    t.addUlong(CKA_CLASS, CKO_CERTIFICATE);
    t.addBool(CKA_TOKEN, true);
    t.addUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    t.add(CKA_SUBJECT, values.subject);
    t.add(CKA_ISSUER, values.issuer);
    t.add(CKA_SERIAL_NUMBER, values.serial);
    t.add(CKA_VALUE, values.der);
    t.addBool(CKA_PRIVATE, false);
    return t;
}

// What one import has created so far; on failure exactly these go again, and nothing that
// was on the token before.
class CreatedObjects {
  public:
    CreatedObjects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) : f_(f), session_(session) {}
    ~CreatedObjects() {
        if (committed_) return;
        // A refused destruction cannot be mended here; the failure is answered either way.
        for (auto it = handles_.rbegin(); it != handles_.rend(); ++it)
            f_->C_DestroyObject(session_, *it);
    }
    CreatedObjects(const CreatedObjects&) = delete;
    CreatedObjects& operator=(const CreatedObjects&) = delete;

    // Creates an object. Some modules leave a partial object behind when creation fails:
    // what the search finds then and did not find just before is destroyed again. When
    // either search fails, nothing is destroyed, since nothing can be told apart.
    CK_RV create(Template& object, Template& search, CK_OBJECT_HANDLE* handle) {
        *handle = CK_INVALID_HANDLE;
        CK_RV searched = CKR_OK;
        std::vector<CK_OBJECT_HANDLE> before =
            findAll(f_, session_, search.data(), search.size(), &searched);
        CK_RV rv = f_->C_CreateObject(session_, object.data(), object.size(), handle);
        if (rv == CKR_OK && *handle != CK_INVALID_HANDLE) {
            handles_.push_back(*handle);
            return rv;
        }
        if (rv == CKR_OK) rv = CKR_GENERAL_ERROR;  // success without an object
        *handle = CK_INVALID_HANDLE;
        if (searched != CKR_OK) return rv;
        CK_RV again = CKR_OK;
        std::vector<CK_OBJECT_HANDLE> after =
            findAll(f_, session_, search.data(), search.size(), &again);
        if (again != CKR_OK) return rv;
        // Best effort: the creation's failure is the answer, whatever these say.
        for (CK_OBJECT_HANDLE left : after)
            if (std::find(before.begin(), before.end(), left) == before.end())
                f_->C_DestroyObject(session_, left);
        return rv;
    }
    void commit() { committed_ = true; }

  private:
    CK_FUNCTION_LIST* f_;
    CK_SESSION_HANDLE session_;
    std::vector<CK_OBJECT_HANDLE> handles_;
    bool committed_ = false;
};

// The CKA_LABEL of the key pair of that CKA_ID: its public key's, else its private key's;
// empty when neither has one.
CK_RV keyPairLabel(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const Bytes& id,
                   std::string& label) {
    for (CK_OBJECT_CLASS keyClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        Template search;
        search.addUlong(CKA_CLASS, keyClass);
        search.add(CKA_ID, id);
        CK_RV rv = CKR_OK;
        CK_OBJECT_HANDLE key = findFirst(f, session, search.data(), search.size(), &rv);
        if (rv != CKR_OK) return rv;
        if (key == CK_INVALID_HANDLE) continue;
        Bytes value;
        // A key without a label leaves the certificate its own.
        if (readAttribute(f, session, key, CKA_LABEL, value) && !value.empty()) {
            label.assign(value.begin(), value.end());
            return CKR_OK;
        }
    }
    return CKR_OK;
}

// Private keys are the user's: only a session with the user's login may write one.
bool userLoggedIn(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
    CK_SESSION_INFO info{};
    if (session == CK_INVALID_HANDLE || f->C_GetSessionInfo(session, &info) != CKR_OK) return false;
    return info.state == CKS_RW_USER_FUNCTIONS || info.state == CKS_RO_USER_FUNCTIONS;
}

// The file's CA certificates that the token lacks, so that the certification path on
// the card is complete; each as a plain certificate import would write it.
CK_RV storeAuthorities(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CreatedObjects& created,
                       const std::vector<Bytes>& authorities) {
    for (const Bytes& der : authorities) {
        CertificateValues values;
        if (!describe(der, values)) continue;  // nothing the token could list either
        Template search;
        search.addUlong(CKA_CLASS, CKO_CERTIFICATE);
        search.addUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
        search.add(CKA_VALUE, values.der);
        CK_RV rv = CKR_OK;
        CK_OBJECT_HANDLE found = findFirst(f, session, search.data(), search.size(), &rv);
        if (rv != CKR_OK) return rv;
        if (found != CK_INVALID_HANDLE) continue;
        const Bytes id(values.keyId, values.keyId + sizeof values.keyId);
        Template object =
            certificateTemplate(values, !values.rootCA && values.hasKeyId ? &id : nullptr);
        CK_OBJECT_HANDLE handle;
        rv = created.create(object, search, &handle);
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

}  // namespace
}  // namespace cardlayer::certs

using namespace cardlayer;
using namespace cardlayer::certs;

namespace {

CK_RV initImportCert(const std::string& content, const std::string& password, bool isPkcs12) {
    LoadPKCS12Providers();
    Bytes bytes = hexBytes(content);
    ImportState& state = importState();
    std::lock_guard lock(state.mutex);
    releaseDecoded(state.store);
    CK_RV rv = CKR_OK;
    if (!isPkcs12) {
        state.store.certificate = decodeCertificate(bytes);
        state.store.parsed = 1;
    } else {
        PKCS12* pkcs12 = nullptr;
        if (!bytes.empty()) {
            const unsigned char* in = bytes.data();
            pkcs12 = d2i_PKCS12(nullptr, &in, static_cast<long>(bytes.size()));
        }
        if (pkcs12 == nullptr) {
            rv = CKR_DATA_INVALID;
        } else {
            state.store.pkcs12 = pkcs12;
            state.store.parsed = openPkcs12(state.store, password) ? 1 : 0;
            rv = state.store.parsed ? CKR_OK : CKR_GENERAL_ERROR;
        }
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return rv;
}

}  // namespace

extern "C" CK_RV zemlor_InitImportCert(const std::string& content, int32_t /*length*/,
                                       const std::string& password, bool isPkcs12) {
    return guardedCall([&] { return initImportCert(content, password, isPkcs12); });
}

extern "C" CK_RV zemlor_FinalImportCert(void) {
    ImportState& state = importState();
    std::lock_guard lock(state.mutex);
    releaseDecoded(state.store);
    return CKR_OK;
}

namespace {

CK_RV importCert(CK_SLOT_ID slot, const std::string& password, int32_t option) {
    // What the import writes is taken from the decoded file under its lock;
    // the module is called without it.
    auto key = std::make_unique<PRIV_KEY>();
    std::memset(key.get(), 0, sizeof *key);
    // Wipes the copy of the private key however the import ends.
    std::unique_ptr<PRIV_KEY, void (*)(PRIV_KEY*)> wipe(
        key.get(), [](PRIV_KEY* k) { OPENSSL_cleanse(k, sizeof *k); });
    Bytes der;
    std::string friendlyName;  // the PKCS#12 file's name for its certificate and key
    std::vector<Bytes> authorities;
    {
        ImportState& state = importState();
        std::lock_guard lock(state.mutex);
        PKCS12Store& store = state.store;
        if (store.pkcs12 == nullptr && store.certificate == nullptr) return CKR_DATA_INVALID;
        if (!store.parsed) {
            LoadPKCS12Providers();
            if (!openPkcs12(store, password)) return CKR_VENDOR_IMPORT_PASSWORD;
            store.parsed = 1;
        }
        der = derOf(i2d_X509, store.certificate);
        if (der.empty()) return CKR_GENERAL_ERROR;
        int aliasLength = 0;
        if (const unsigned char* alias = X509_alias_get0(store.certificate, &aliasLength))
            friendlyName.assign(reinterpret_cast<const char*>(alias),
                                static_cast<std::size_t>(std::max(aliasLength, 0)));
        for (int i = 0; i < sk_X509_num(store.caCertificates); ++i) {
            Bytes authority = derOf(i2d_X509, sk_X509_value(store.caCertificates, i));
            if (!authority.empty() && authority != der) authorities.push_back(authority);
        }
        // A key that the file brings but the token cannot be given goes nowhere, and its
        // certificate does not go alone either.
        if (store.privateKey != nullptr && GetPrivateKey(key.get(), store) != 1)
            return CKR_VENDOR_KEY_TYPE_UNSUPPORTED;
    }

    CertificateValues values;
    if (!describe(der, values)) return CKR_GENERAL_ERROR;
    if (!friendlyName.empty()) values.label = friendlyName;
    const bool withKey = key->bits != 0;
    const KeyUsage usage = keyUsageOf(option, values.usageClass, values.nonRepudiation);
    const Bytes id(values.keyId, values.keyId + sizeof values.keyId);

    ModuleCall f;
    if (!f) return CKR_VENDOR_NOT_LOADED;
    const CK_SESSION_HANDLE session = getSlotSession(slot);
    if (!userLoggedIn(f.functions(), session)) return CKR_USER_NOT_LOGGED_IN;
    CreatedObjects created(f.functions(), session);
    CK_RV rv;

    bool keysNew = false;
    if (withKey) {
        Template privateSearch;
        privateSearch.addUlong(CKA_CLASS, CKO_PRIVATE_KEY);
        privateSearch.addUlong(CKA_KEY_TYPE, key->type == PRIV_KEY_TYPE_EC ? CKK_EC : CKK_RSA);
        privateSearch.add(CKA_ID, id);
        CK_OBJECT_HANDLE existing =
            findFirst(f.functions(), session, privateSearch.data(), privateSearch.size(), &rv);
        if (rv != CKR_OK) return rv;
        if (existing == CK_INVALID_HANDLE) {
            // A module that refuses the key as a private object gets no second try as a
            // public one: the refusal is the answer.
            CK_OBJECT_HANDLE handle;
            KeyPairTemplates keys = keyTemplates(*key, values, id, usage);
            rv = created.create(keys.privateKey, privateSearch, &handle);
            if (rv != CKR_OK) return rv;
            Template publicSearch;
            publicSearch.addUlong(CKA_CLASS, CKO_PUBLIC_KEY);
            publicSearch.add(CKA_ID, id);
            rv = created.create(keys.publicKey, publicSearch, &handle);
            if (rv != CKR_OK) return rv;
            keysNew = true;
        }
    }

    // Ends a search someone left open on the kept session; none open answers an error.
    f->C_FindObjectsFinal(session);
    Template certificateSearch;
    certificateSearch.addUlong(CKA_CLASS, CKO_CERTIFICATE);
    certificateSearch.addUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    certificateSearch.add(CKA_VALUE, values.der);
    CK_OBJECT_HANDLE found =
        findFirst(f.functions(), session, certificateSearch.data(), certificateSearch.size(), &rv);
    // Without knowing whether the certificate is there, nothing is written.
    if (rv != CKR_OK) return rv;

    if (found != CK_INVALID_HANDLE && !keysNew) {
        rv = storeAuthorities(f.functions(), session, created, authorities);
        if (rv != CKR_OK) return rv;
        created.commit();
        return CKR_OK;
    }

    // A certificate whose key pair is already on the token, under whatever
    // CKA_ID another program gave it, joins that pair. Otherwise a self-signed
    // CA brought without its key gets no identifier, and any other certificate
    // the one its own public key gives.
    Bytes certificateId = id;
    const bool joined =
        !withKey && matchingKeyId(f.functions(), session, values.der, certificateId);
    const bool giveId = withKey || joined || (!values.rootCA && values.hasKeyId);
    // A certificate that joins a key pair already there takes the pair's label, so that one
    // name finds all three.
    if (joined || (withKey && !keysNew)) {
        std::string pairLabel;
        rv = keyPairLabel(f.functions(), session, certificateId, pairLabel);
        if (rv != CKR_OK) return rv;
        if (!pairLabel.empty()) values.label = std::move(pairLabel);
    }
    Template object = certificateTemplate(values, giveId ? &certificateId : nullptr);
    CK_OBJECT_HANDLE handle;
    rv = created.create(object, certificateSearch, &handle);
    if (rv != CKR_OK) return rv;
    rv = storeAuthorities(f.functions(), session, created, authorities);
    if (rv != CKR_OK) return rv;
    // The copy already there goes only once the new one, with the new keys'
    // identifier and label, is in place; if it cannot go, the import is undone.
    if (found != CK_INVALID_HANDLE) {
        rv = f->C_DestroyObject(session, found);
        if (rv != CKR_OK) return rv;
    }
    created.commit();
    return CKR_OK;
}

}  // namespace

extern "C" CK_RV zemlor_ImportCert(CK_SLOT_ID slot, const std::string& password, int32_t option) {
    return guardedCall([&] { return importCert(slot, password, option); });
}
