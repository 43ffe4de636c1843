// Import of a certificate file, or of a PKCS#12 file's certificate with its key
// pair, onto the token. The file is read once (Init, on the operation thread), weighed
// against the token (Plan), written through the slot's logged-in session (Import) and
// released (Final, which also cancels a read or an import under way).
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "cert_objects.h"
#include "cert_text.h"
#include "key_template.h"
#include "module_state.h"
#include "toolkit/cert_details.h"
#include "toolkit/der_pkcs12.h"
#include "toolkit/exact_der.h"
#include "toolkit/pkcs12_reader.h"

namespace cardlayer::certs {
namespace {

struct ImportState {
    std::mutex mutex;     // never held across long work, so that Final answers at once
    PKCS12Store store{};  // store.parsed is the import's "parsed" flag; caCertificates: the path
    // Final moves it on: work begun under an older value stops at its next step.
    std::atomic<std::uint64_t> generation{0};
};

ImportState& importState() {
    static ImportState instance;
    return instance;
}

// With the state's lock held: the file read takes the place of the one before, unless the read
// was cancelled meanwhile (it is then released).
bool installUnlessCancelled(ImportState& state, PKCS12Store& fresh,
                            const std::function<bool()>& cancelled) {
    if (cancelled()) {
        FreePKCS12Store(&fresh);
        return false;
    }
    FreePKCS12Store(&state.store);
    state.store = fresh;
    return true;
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

using Cancelled = std::function<bool()>;

// Opens store.pkcs12 into the store's key, certificate and certification path.
CK_RV openPkcs12(PKCS12Store& store, std::int32_t& leftOut, const std::string& password,
                 const Cancelled& cancelled) {
    Secret secret(password);
    toolkit::Pkcs12Contents contents;
    switch (toolkit::OpenPkcs12(store.pkcs12, secret.c_str(), ZEMLOR_IMPORT_MAX_ITERATIONS,
                                cancelled, contents)) {
        case toolkit::Pkcs12Open::Opened:
            break;
        case toolkit::Pkcs12Open::WrongPassword:
            return CKR_VENDOR_IMPORT_PASSWORD;
        case toolkit::Pkcs12Open::TooMuchWork:
            return CKR_VENDOR_IMPORT_TOO_MUCH_WORK;
        case toolkit::Pkcs12Open::Cancelled:
            return CKR_FUNCTION_CANCELED;
        default:
            return CKR_DATA_INVALID;
    }
    if (contents.certificate == nullptr) return CKR_DATA_INVALID;
    // Only the certificate's own path goes to the token; whatever else the file carries
    // is left out, however much of it there is.
    std::vector<X509*> chain =
        toolkit::ChainOf(contents.certificate, contents.others, ZEMLOR_IMPORT_MAX_AUTHORITIES);
    STACK_OF(X509)* path = sk_X509_new_null();
    if (path == nullptr) return CKR_HOST_MEMORY;
    for (X509* authority : chain) {
        if (X509_up_ref(authority) != 1 || !sk_X509_push(path, authority)) {
            X509_free(authority);
            sk_X509_pop_free(path, X509_free);
            return CKR_HOST_MEMORY;
        }
    }
    leftOut = sk_X509_num(contents.others) - static_cast<std::int32_t>(chain.size());
    X509_free(store.certificate);
    EVP_PKEY_free(store.privateKey);
    sk_X509_pop_free(store.caCertificates, X509_free);
    store.certificate = std::exchange(contents.certificate, nullptr);
    store.privateKey = std::exchange(contents.key, nullptr);
    store.caCertificates = path;
    store.parsed = 1;
    return CKR_OK;
}

// A certificate in DER, the whole file, or the first PEM certificate in it; either exactly
// DER, so that what is written is what every reader of the token reads alike.
X509* decodeCertificate(const Bytes& bytes) {
    if (bytes.empty()) return nullptr;
    if (X509* certificate = DecodeExactDer(bytes.data(), bytes.size())) return certificate;
    BIO* pem = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    char* name = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    X509* certificate = nullptr;
    if (pem != nullptr &&
        PEM_bytes_read_bio(&der, &length, &name, PEM_STRING_X509, pem, nullptr, nullptr) == 1)
        certificate = DecodeExactDer(der, static_cast<std::size_t>(std::max(length, 0L)));
    OPENSSL_free(der);
    OPENSSL_free(name);
    BIO_free(pem);
    return certificate;
}

PKCS12* decodePkcs12(const Bytes& bytes) {
    if (bytes.empty()) return nullptr;
    const unsigned char* in = bytes.data();
    return d2i_PKCS12(nullptr, &in, static_cast<long>(bytes.size()));
}

std::string commonNameOf(const Bytes& der) {
    X509* certificate = DecodeExactDer(der.data(), der.size());
    if (certificate == nullptr) return {};
    std::string name;
    X509_NAME* subject = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    unsigned char* text = nullptr;
    const int length =
        index < 0 ? -1
                  : ASN1_STRING_to_UTF8(
                        &text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length >= 0) name.assign(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
    OPENSSL_free(text);
    X509_free(certificate);
    return name;
}

bool samePublicKey(const Bytes& a, const Bytes& b) {
    X509* first = DecodeExactDer(a.data(), a.size());
    X509* second = DecodeExactDer(b.data(), b.size());
    const bool same = first && second && X509_get0_pubkey(first) && X509_get0_pubkey(second) &&
                      EVP_PKEY_eq(X509_get0_pubkey(first), X509_get0_pubkey(second)) == 1;
    X509_free(first);
    X509_free(second);
    return same;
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
    X509* certificate = DecodeExactDer(der.data(), der.size());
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
    values.label = std::string(nameText(details->subjectName));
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

// The certificates of the path that the token lacks, so that the certification path on
// the card is complete; each as a plain certificate import would write it.
CK_RV storeAuthorities(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CreatedObjects& created,
                       const std::vector<Bytes>& authorities, const Cancelled& cancelled) {
    for (const Bytes& der : authorities) {
        if (cancelled()) return CKR_FUNCTION_CANCELED;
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

// What is on the token of the file's certificate or key, and what a replacement removes.
struct Replacement {
    std::vector<CK_OBJECT_HANDLE> privateKeys;
    std::vector<CK_OBJECT_HANDLE> publicKeys;
    std::vector<CK_OBJECT_HANDLE> certificates;
};

// A certificate goes with a key pair of the file's key by its CKA_ID; a private key whose
// public values the token does not show (EC keys) is known by the CKA_ID of a certificate
// or public key found by their values.
CK_RV planOn(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const Bytes& der, bool withKey,
             const std::vector<Bytes>& authorities, ImportPlan& plan, Replacement& old) {
    TokenObjects objects = scanToken(f, session,
                                     kCertificateIds | kCertificateValues |
                                         (withKey ? kPublicKeyDetails | kPrivateKeyDetails : 0));
    if (objects.failure != CKR_OK) return objects.failure;
    std::set<std::string> ids;
    for (const CertificateObject& certificate : objects.certificates) {
        if (!certificate.valueRead) continue;  // nothing to compare
        if (certificate.value != der && !(withKey && samePublicKey(certificate.value, der)))
            continue;
        old.certificates.push_back(certificate.handle);
        Bytes label;
        std::string name;
        if (readAttribute(f, session, certificate.handle, CKA_LABEL, label) && !label.empty())
            name.assign(label.begin(), label.end());
        else
            name = commonNameOf(certificate.value);
        plan.replaced.push_back(name);
        if (withKey && !certificate.idText.empty()) ids.insert(certificate.idText);
    }
    if (withKey) {
        for (const KeyObject& key : objects.publicKeys) {
            if (!publicKeyMatches(der, key)) continue;
            old.publicKeys.push_back(key.handle);
            if (!key.idText.empty()) ids.insert(key.idText);
        }
        for (const KeyObject& key : objects.privateKeys) {
            const bool shown = !key.modulus.empty() || !key.ecPoint.empty();
            if (shown ? publicKeyMatches(der, key) : ids.count(key.idText) != 0)
                old.privateKeys.push_back(key.handle);
        }
    }
    plan.present = !old.certificates.empty() || !old.publicKeys.empty() || !old.privateKeys.empty();
    plan.replacedKeyPairs =
        static_cast<std::int32_t>(std::max(old.privateKeys.size(), old.publicKeys.size()));
    for (const Bytes& authority : authorities) {
        const bool there = std::any_of(
            objects.certificates.begin(), objects.certificates.end(),
            [&](const CertificateObject& certificate) { return certificate.value == authority; });
        if (!there) ++plan.authoritiesWritten;
    }
    return CKR_OK;
}

// Private key first, then public key, then certificate, so that a token pulled midway
// leaves what a listing still shows. A refused destruction stops there.
CK_RV destroyReplaced(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const Replacement& old,
                      bool* anyGone) {
    *anyGone = false;
    for (const auto* handles : {&old.privateKeys, &old.publicKeys, &old.certificates}) {
        for (CK_OBJECT_HANDLE handle : *handles) {
            CK_RV rv = f->C_DestroyObject(session, handle);
            if (rv != CKR_OK) return rv;
            *anyGone = true;
        }
    }
    return CKR_OK;
}

}  // namespace
}  // namespace cardlayer::certs

using namespace cardlayer;
using namespace cardlayer::certs;

namespace {

CK_RV initImportCert(const Bytes& content, const std::string& password, ImportFileInfo* info) {
    if (content.size() > ZEMLOR_IMPORT_MAX_BYTES) return CKR_DATA_LEN_RANGE;
    ImportState& state = importState();
    const std::uint64_t ticket = state.generation.load();
    const Cancelled cancelled = [&state, ticket] { return state.generation.load() != ticket; };
    LoadPKCS12Providers();

    PKCS12Store fresh{};
    std::int32_t kind = 0;
    std::int32_t leftOut = 0;
    CK_RV rv = CKR_OK;
    if (X509* certificate = decodeCertificate(content)) {
        kind = ZEMLOR_IMPORT_CERTIFICATE;
        fresh.certificate = certificate;
        fresh.parsed = 1;
    } else if (PKCS12* pkcs12 = decodePkcs12(content)) {
        kind = ZEMLOR_IMPORT_PKCS12;
        fresh.pkcs12 = pkcs12;
        rv = openPkcs12(fresh, leftOut, password, cancelled);
        // Only a wrong password leaves a file that another one may open.
        if (rv != CKR_OK && rv != CKR_VENDOR_IMPORT_PASSWORD) FreePKCS12Store(&fresh);
    } else {
        rv = CKR_DATA_INVALID;
    }

    std::lock_guard lock(state.mutex);
    if (!installUnlessCancelled(state, fresh, cancelled)) return CKR_FUNCTION_CANCELED;
    if (info != nullptr) {
        *info = ImportFileInfo{};
        info->kind = kind;
        if (state.store.parsed) {
            info->withKey = state.store.privateKey != nullptr;
            info->authorities = sk_X509_num(state.store.caCertificates);
            if (info->authorities < 0) info->authorities = 0;
            info->leftOut = leftOut;
            const Bytes der = derOf(i2d_X509, state.store.certificate);
            info->name = commonNameOf(der);
            CertificateValues values;
            if (info->name.empty() && describe(der, values)) info->name = values.label;
        }
    }
    return rv;
}

// What the import writes, taken from the file read under its lock.
struct ImportInput {
    ImportInput() : key(std::make_unique<PRIV_KEY>()) { std::memset(key.get(), 0, sizeof *key); }
    ~ImportInput() { OPENSSL_cleanse(key.get(), sizeof *key); }
    ImportInput(const ImportInput&) = delete;
    ImportInput& operator=(const ImportInput&) = delete;

    std::unique_ptr<PRIV_KEY> key;
    Bytes der;
    std::vector<Bytes> authorities;
    std::string friendlyName;  // the PKCS#12 file's name for its certificate and key
};

// A file whose password was refused is opened again with this one, outside the lock, on a
// copy: the lock is never held across a key derivation.
CK_RV takeInput(const std::string& password, const Cancelled& cancelled, ImportInput& input) {
    ImportState& state = importState();
    PKCS12* copy = nullptr;
    {
        std::lock_guard lock(state.mutex);
        PKCS12Store& store = state.store;
        if (store.pkcs12 == nullptr && store.certificate == nullptr) return CKR_DATA_INVALID;
        if (!store.parsed) {
            copy = static_cast<PKCS12*>(ASN1_item_dup(ASN1_ITEM_rptr(PKCS12), store.pkcs12));
            if (copy == nullptr) return CKR_HOST_MEMORY;
        }
    }
    if (copy != nullptr) {
        LoadPKCS12Providers();
        PKCS12Store opened{};
        opened.pkcs12 = copy;
        std::int32_t leftOut = 0;
        CK_RV rv = openPkcs12(opened, leftOut, password, cancelled);
        if (rv != CKR_OK) {
            FreePKCS12Store(&opened);
            return rv;
        }
        std::lock_guard lock(state.mutex);
        if (!installUnlessCancelled(state, opened, cancelled)) return CKR_FUNCTION_CANCELED;
    }
    std::lock_guard lock(state.mutex);
    PKCS12Store& store = state.store;
    if (store.certificate == nullptr) return CKR_DATA_INVALID;
    input.der = derOf(i2d_X509, store.certificate);
    if (input.der.empty()) return CKR_GENERAL_ERROR;
    int aliasLength = 0;
    if (const unsigned char* alias = X509_alias_get0(store.certificate, &aliasLength))
        input.friendlyName.assign(reinterpret_cast<const char*>(alias),
                                  static_cast<std::size_t>(std::max(aliasLength, 0)));
    for (int i = 0; i < sk_X509_num(store.caCertificates); ++i) {
        Bytes authority = derOf(i2d_X509, sk_X509_value(store.caCertificates, i));
        if (!authority.empty() && authority != input.der) input.authorities.push_back(authority);
    }
    // A key that the file brings but the token cannot be given goes nowhere, and its
    // certificate does not go alone either.
    if (store.privateKey != nullptr && GetPrivateKey(input.key.get(), store) != 1)
        return CKR_VENDOR_KEY_TYPE_UNSUPPORTED;
    return CKR_OK;
}

CK_RV planImportCert(CK_SLOT_ID slot, ImportPlan* plan) {
    if (plan == nullptr) return CKR_ARGUMENTS_BAD;
    *plan = ImportPlan{};
    ImportInput input;
    ImportState& state = importState();
    const std::uint64_t ticket = state.generation.load();
    // Planning opens nothing: a file still waiting for its password has nothing to weigh.
    {
        std::lock_guard lock(state.mutex);
        if (!state.store.parsed)
            return state.store.pkcs12 ? CKR_VENDOR_IMPORT_PASSWORD : CKR_DATA_INVALID;
    }
    CK_RV rv = takeInput(
        "", [&state, ticket] { return state.generation.load() != ticket; }, input);
    if (rv != CKR_OK) return rv;
    ModuleCall f;
    if (!f) return CKR_VENDOR_NOT_LOADED;
    const CK_SESSION_HANDLE session = getSlotSession(slot);
    if (!userLoggedIn(f.functions(), session)) return CKR_USER_NOT_LOGGED_IN;
    Replacement old;
    return planOn(f.functions(), session, input.der, input.key->bits != 0, input.authorities, *plan,
                  old);
}

}  // namespace

extern "C" CK_RV zemlor_InitImportCert(const std::vector<unsigned char>& content,
                                       const std::string& password, ImportFileInfo* info) {
    return guardedCall([&] { return initImportCert(content, password, info); });
}

extern "C" CK_RV zemlor_PlanImportCert(CK_SLOT_ID slot, ImportPlan* plan) {
    return guardedCall([&] { return planImportCert(slot, plan); });
}

extern "C" CK_RV zemlor_FinalImportCert(void) {
    ImportState& state = importState();
    ++state.generation;
    std::lock_guard lock(state.mutex);
    FreePKCS12Store(&state.store);
    return CKR_OK;
}

namespace {

CK_RV importCert(CK_SLOT_ID slot, const std::string& password, int32_t option, bool replace) {
    ImportState& state = importState();
    const std::uint64_t ticket = state.generation.load();
    const Cancelled cancelled = [&state, ticket] { return state.generation.load() != ticket; };
    ImportInput input;
    CK_RV rv = takeInput(password, cancelled, input);
    if (rv != CKR_OK) return rv;
    const PRIV_KEY& key = *input.key;

    CertificateValues values;
    if (!describe(input.der, values)) return CKR_GENERAL_ERROR;
    if (!input.friendlyName.empty()) values.label = input.friendlyName;
    const bool withKey = key.bits != 0;
    const KeyUsage usage = keyUsageOf(option, values.usageClass, values.nonRepudiation);
    const Bytes id(values.keyId, values.keyId + sizeof values.keyId);

    ModuleCall f;
    if (!f) return CKR_VENDOR_NOT_LOADED;
    const CK_SESSION_HANDLE session = getSlotSession(slot);
    if (!userLoggedIn(f.functions(), session)) return CKR_USER_NOT_LOGGED_IN;
    // Ends a search someone left open on the kept session; none open answers an error.
    f->C_FindObjectsFinal(session);

    // Weighed again here: the token may have changed since the holder was asked.
    ImportPlan plan;
    Replacement old;
    rv = planOn(f.functions(), session, input.der, withKey, input.authorities, plan, old);
    if (rv != CKR_OK) return rv;
    if (plan.present && !replace) return CKR_VENDOR_IMPORT_PRESENT;

    CreatedObjects created(f.functions(), session);
    if (withKey) {
        if (cancelled()) return CKR_FUNCTION_CANCELED;
        // A module that refuses the key as a private object gets no second try as a
        // public one: the refusal is the answer.
        Template privateSearch;
        privateSearch.addUlong(CKA_CLASS, CKO_PRIVATE_KEY);
        privateSearch.add(CKA_ID, id);
        CK_OBJECT_HANDLE handle;
        KeyPairTemplates keys = keyTemplates(key, values, id, usage);
        rv = created.create(keys.privateKey, privateSearch, &handle);
        if (rv != CKR_OK) return rv;
        Template publicSearch;
        publicSearch.addUlong(CKA_CLASS, CKO_PUBLIC_KEY);
        publicSearch.add(CKA_ID, id);
        rv = created.create(keys.publicKey, publicSearch, &handle);
        if (rv != CKR_OK) return rv;
    }

    if (cancelled()) return CKR_FUNCTION_CANCELED;
    Template certificateSearch;
    certificateSearch.addUlong(CKA_CLASS, CKO_CERTIFICATE);
    certificateSearch.addUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    certificateSearch.add(CKA_VALUE, values.der);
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
    if (joined) {
        std::string pairLabel;
        rv = keyPairLabel(f.functions(), session, certificateId, pairLabel);
        if (rv != CKR_OK) return rv;
        if (!pairLabel.empty()) values.label = std::move(pairLabel);
    }
    Template object = certificateTemplate(values, giveId ? &certificateId : nullptr);
    CK_OBJECT_HANDLE handle;
    rv = created.create(object, certificateSearch, &handle);
    if (rv != CKR_OK) return rv;
    rv = storeAuthorities(f.functions(), session, created, input.authorities, cancelled);
    if (rv != CKR_OK) return rv;
    if (cancelled()) return CKR_FUNCTION_CANCELED;

    // The new set is whole; what it replaces goes now. Once any of the old objects is gone
    // the new set stays, so that the holder never ends with neither.
    bool anyGone = false;
    rv = destroyReplaced(f.functions(), session, old, &anyGone);
    if (rv != CKR_OK && !anyGone) return rv;
    created.commit();
    return rv;
}

}  // namespace

extern "C" CK_RV zemlor_ImportCert(CK_SLOT_ID slot, const std::string& password, int32_t option,
                                   bool replace) {
    return guardedCall([&] { return importCert(slot, password, option, replace); });
}
