// The certificate listing: one record per certificate, then one per key pair
// without certificate, with display texts, key sizes and certification paths.
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>

#include "cert_objects.h"
#include "cert_text.h"
#include "module_state.h"
#include "toolkit/cert_details.h"
#include "toolkit/der_pkcs12.h"
#include "toolkit/x509_certificate.h"

namespace cardlayer::certs {
namespace {

// The toolkit's certificate list is one process-wide object.
std::mutex& certificateListMutex() {
    static std::mutex instance;
    return instance;
}

// Holds the toolkit's list for one scope. The lock is a member, so it is taken before the
// constructor's body and released after the destructor's: both the set-up and the removal of the
// list run under the mutex. The mutex is not recursive, so a thread that has one of these must not
// create a second.
struct CertificateList {
    std::lock_guard<std::mutex> lock{certificateListMutex()};
    CertificateList() { InitCertificateList(); }
    ~CertificateList() { DeleteCertificateList(); }
};

// The number as decimal text. Callers hand this text back as the identifier, and it is also the
// key of the cached certificate values.
void setNumber(CertificateRecord& record, std::uint64_t number) {
    std::snprintf(record.CertificateID, sizeof record.CertificateID, "%llu",
                  static_cast<unsigned long long>(number));
}

// Expects `details` to be zeroed or filled: a certificate that could not be read comes here with
// zeroes. The label joins both names, so subject "Mail" and issuer "Test CA" give "Mail's Test
// CA".
void fillFromDetails(CertificateRecord& record, const CERT_DETAILS& details) {
    std::string label(nameText(details.subjectName));
    label += "'s ";
    label += nameText(details.issuerName);
    copyText(record.CertificateLabel, label);
    copyText(record.ExpirationDate, fieldText(details.validTo));
    copyText(record.KeyUsage, fieldText(details.usageDescription));
    copyText(record.certificateUsage, fieldText(details.usageDescription));
    copyText(record.version, fieldText(details.version));
    copyText(record.issuer, nameText(details.issuerName));
    copyText(record.commonName, nameText(details.subjectName));
    copyText(record.email, fieldText(details.email));
    copyText(record.validFrom, fieldText(details.validFrom));
    copyText(record.validTo, fieldText(details.validTo));
    // A negative length counts as 0 and a long one is cut to the record's field, so the copy
    // cannot run past it.
    std::size_t serialLength =
        std::min<std::size_t>(std::max(details.serialNumberLength, 0), sizeof record.serialNumber);
    std::memcpy(record.serialNumber, details.serialNumber, serialLength);
    record.serialNumberLength = static_cast<std::int32_t>(serialLength);
    // Without a key description the values of presetRecord stay: "0" as text, -1 as type and 0
    // bits.
    if (details.keyDescription[0] != '\0') {
        copyText(record.publicKey, fieldText(details.keyDescription));
        record.certificateKeyType = details.keyType;
        record.certificateKeyBits = details.keyBits;
    }
    copyText(record.validFromDate, fieldText(details.validFromDate));
    copyText(record.validToDate, fieldText(details.validToDate));
    record.keyUsageBits = details.keyUsage;
    record.PublickeySize = details.keyBits;
    record.IsCertCA = details.rootCA;
}

// Type and size of the item's public key; what cannot be read keeps the record's values.
void fillFromKey(CertificateRecord& record, const KeyObject* key) {
    if (key == nullptr || !key->typeRead) return;
    // Only the low byte of the type is kept: CKK_EC stays 3, and a vendor type such as 0x80000011
    // becomes 0x11.
    record.PublickeyType = static_cast<std::int32_t>(key->keyType & 0xFF);
    if (key->keyType == CKK_RSA || key->keyType == CKK_EC) record.PublickeySize = keySizeBits(*key);
}

// A key pair, or a private key alone, named by its key.
void fillKeyPair(CertificateRecord& record, std::uint64_t number, const IndexEntry& entry,
                 const TokenObjects& objects) {
    const KeyObject* publicKey = objects.publicKey(entry.publicKey);
    const KeyObject* privateKey = objects.privateKey(entry.privateKey);
    // The public half describes the pair when it is there; the private key stands in for it
    // otherwise. Both can be null, which the label below and fillFromKey allow for.
    const KeyObject* key = publicKey ? publicKey : privateKey;
    setNumber(record, number);
    record.itemKind = entry.publicKey.empty() ? ZEMLOR_ITEM_PRIVATE_KEY : ZEMLOR_ITEM_KEY_PAIR;
    // The public key's label, else the private key's: programs often label only one half.
    const KeyObject* named = publicKey && !publicKey->label.empty()     ? publicKey
                             : privateKey && !privateKey->label.empty() ? privateKey
                                                                        : key;
    copyText(record.keyLabel, named ? keyItemLabel(*named) : entry.privateKey);
    // The certificate's text fields get a dash, which also replaces the "0" that presetRecord put
    // into publicKey.
    for (char* field :
         {record.CertificateLabel, record.KeyUsage, record.certificateUsage, record.issuer,
          record.commonName, record.email, record.validFrom, record.validTo, record.publicKey})
        std::strcpy(field, "-");
    std::strcpy(record.ExpirationDate, "-");
    std::strcpy(record.version, "-");
    record.serialNumber[0] = '-';
    // A private key alone gives its size too: its modulus or its curve are not secret.
    fillFromKey(record, key);
}

// Compares names only and verifies no signature; pathMarks does that separately.
bool namesItselfAsIssuer(X509Certificate* certificate) {
    X509* x = certificate->GetX509();
    return x != nullptr && X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) == 0;
}

// The marks of the path's entry `at` (root first): whether it is an authority, and whether its
// signature verifies with the key of the entry above it. The topmost one is checked against its
// own key when it names itself as issuer; any other topmost one has its issuer elsewhere.
std::uint8_t pathMarks(const std::vector<X509Certificate*>& chain, std::size_t at) {
    X509Certificate* member = chain[at];
    std::uint8_t marks = member->IsAuthority() ? ZEMLOR_PATH_AUTHORITY : 0;
    // Neither signature mark is set here, which tells "could not be checked" apart from "invalid".
    if (at == 0 && !namesItselfAsIssuer(member)) return marks;
    const bool valid = at == 0 ? member->IsSelfSigned() : member->IsSignedBy(chain[at - 1]);
    return marks | (valid ? ZEMLOR_PATH_SIGNATURE_VALID : ZEMLOR_PATH_SIGNATURE_INVALID);
}

// The path of each certificate from the others listed with it. Longer paths
// than the record holds keep the certificates nearest to the certificate itself.
void fillPaths(std::vector<CertificateRecord>& records, const std::vector<const Bytes*>& values) {
    // Keeps the mutex until all paths are done, as the chains point to certificates of the shared
    // list.
    CertificateList list;
    // All certificates go in before the first path is built, so an issuer is found even when it is
    // listed after the certificate it signed.
    for (const Bytes* value : values)
        if (value) UpdateCertificateList(value->data(), value->size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        // `values` runs parallel to `records`, with null for a certificate whose value was not
        // read; such a record gets no path.
        if (values[i] == nullptr) continue;
        std::list<X509Certificate*> found =
            GetCertificateChain(values[i]->data(), values[i]->size());
        // Only the last entry, the certificate itself, is freed here; the others are left to the
        // list.
        std::unique_ptr<X509Certificate> own(found.empty() ? nullptr : found.back());
        const std::vector<X509Certificate*> chain(found.begin(), found.end());
        if (chain.empty()) continue;
        records[i].issuerOnToken = namesItselfAsIssuer(chain.front()) ? 1 : 0;
        // Entries are dropped from the root's end. If the record had room for 4, a path of 6 would
        // start at entry 2.
        const std::size_t skip =
            chain.size() > ZEMLOR_CERT_PATH_ENTRIES ? chain.size() - ZEMLOR_CERT_PATH_ENTRIES : 0;
        std::int32_t length = 0;
        for (std::size_t at = skip; at < chain.size(); ++at) {
            std::string name;
            chain[at]->GetSubjectCommonName(name);
            // The index is that of the full chain, so the first entry kept is still checked
            // against its issuer, even though the record does not show that one.
            records[i].certificationPathMarks[length] = pathMarks(chain, at);
            copyText(records[i].certificationPath[length++], name);
        }
        records[i].certificationPathLength = length;
        // Intermediate authorities get the authority mark as roots do.
        if (chain.back()->IsAuthority()) records[i].IsCertCA = 1;
    }
}

}  // namespace

// The result starts with the certificate itself and goes up to the topmost issuer found, the order
// of a PEM chain. The toolkit gives the root first, so its chain is walked backwards. Without any
// issuer the result is the certificate alone.
std::vector<Bytes> certificationChain(const Bytes& certificate,
                                      const std::vector<const Bytes*>& onToken) {
    std::vector<Bytes> result{certificate};
    CertificateList list;
    for (const Bytes* value : onToken)
        if (value) UpdateCertificateList(value->data(), value->size());
    std::list<X509Certificate*> chain = GetCertificateChain(certificate.data(), certificate.size());
    std::unique_ptr<X509Certificate> own(chain.empty() ? nullptr : chain.back());
    for (auto member = chain.rbegin(); member != chain.rend(); ++member) {
        // The certificate is in the result already, with the bytes the caller gave.
        if (*member == own.get()) continue;
        if (Bytes der = derOf(i2d_X509, (*member)->GetX509()); !der.empty())
            result.push_back(std::move(der));
    }
    return result;
}

// The types start at -1 because 0 is a real key type, CKK_RSA.
CertificateRecord presetRecord() {
    CertificateRecord record;
    std::memset(&record, 0, sizeof record);
    std::strcpy(record.publicKey, "0");
    record.PublickeyType = -1;
    record.certificateKeyType = -1;
    return record;
}

}  // namespace cardlayer::certs

using namespace cardlayer;
using namespace cardlayer::certs;

// `count` carries the capacity in and the number of items out. A call without `records` still
// scans the token and renews the cache; it only copies nothing.
static CK_RV zemlor_GetCertificatesAttributeBody(CK_SLOT_ID slot, CertificateRecord* records,
                                                 CK_ULONG* count) {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    // A buffer with a count of 0 is taken to hold ZEMLOR_DEFAULT_CERT_RECORDS records, so a caller
    // must not pass a smaller one that way.
    const CK_ULONG capacity = records == nullptr ? 0
                              : *count == 0      ? ZEMLOR_DEFAULT_CERT_RECORDS
                                                 : *count;
    ModuleCall f;
    if (!f) return CKR_VENDOR_NOT_LOADED;
    OwnSession own(f.functions(), slot);
    if (own.opened() != CKR_OK) return own.opened();
    const CK_SESSION_HANDLE session = own.handle();
    if (session == CK_INVALID_HANDLE) return CKR_OK;

    // Both live outside the try block, so what was collected before an exception is still cached
    // and copied out below.
    std::vector<CertificateRecord> items;
    std::map<std::string, Bytes> listedValues;
    CK_RV failure = CKR_OK;
    // Exceptions are caught here rather than left to guardedCall, so that the session is closed
    // and the cache renewed after a failure too.
    try {
        TokenObjects objects = scanToken(
            f.functions(), session,
            kCertificateIds | kCertificateValues | kPublicKeyDetails | kPrivateKeyDetails);
        // A search the layer had to cut short (a module that never ends one) is an
        // error, not a short list.
        if (objects.failure == CKR_GENERAL_ERROR) failure = objects.failure;
        const ItemIndex certificateIndex = buildCertificateIndex(objects);
        // Needs the certificates' index, to leave out the key pairs that are listed with a
        // certificate.
        const ItemIndex keyPairIndex = buildKeyPairIndex(objects, certificateIndex);

        auto details = std::make_unique<CERT_DETAILS>();
        // These point into `objects`, whose certificates must therefore not change until fillPaths
        // is done.
        std::vector<const Bytes*> values;
        for (const auto& [number, entry] : certificateIndex) {
            CertificateRecord record = presetRecord();
            setNumber(record, number);
            const CertificateObject* certificate = objects.certificateOfEntry(entry.certificate);
            const Bytes* value =
                certificate && certificate->valueRead ? &certificate->value : nullptr;
            // One buffer serves all certificates; without clearing it, an unreadable one would
            // show the texts of the one before.
            std::memset(details.get(), 0, sizeof *details);
            if (value) GetCertificateDetails(value->data(), value->size(), details.get());
            fillFromDetails(record, *details);
            if (!entry.withKeys) {
                // Without a key pair on the token, the size is the certificate's own key's.
                record.PublickeyType = -1;
                record.PublickeySize = record.certificateKeyBits;
            } else {
                // Programs that write only the private key leave its type and size there.
                const KeyObject* key = objects.publicKey(entry.privateKey);
                fillFromKey(record, key ? key : objects.privateKey(entry.privateKey));
            }
            items.push_back(record);
            values.push_back(value);
            if (value) listedValues.emplace(record.CertificateID, *value);
        }
        // Must run before the key pairs are added, since they put nothing into `values`: with 3
        // certificates and 2 key pairs, fillPaths would read values[3] and values[4], past the
        // end.
        fillPaths(items, values);
        for (const auto& [number, entry] : keyPairIndex) {
            CertificateRecord record = presetRecord();
            fillKeyPair(record, number, entry, objects);
            items.push_back(record);
        }
    } catch (const std::bad_alloc&) {
        // Has to come before std::exception, from which bad_alloc derives.
        failure = CKR_HOST_MEMORY;
    } catch (const std::exception&) {
        failure = CKR_GENERAL_ERROR;
    }
    const CK_RV rv = own.close();

    {
        CertificateState& state = certificateState();
        std::lock_guard lock(state.mutex);
        // The cache holds one slot at a time: listing slot 2 drops what was kept for slot 1, and
        // lookups there find nothing until it is listed again.
        state.certificateCache.clear();
        state.certificateCache[slot] = items;
        state.certificateValues.clear();
        state.certificateValues[slot] = std::move(listedValues);
    }

    // With room for 4 and 6 items, 4 are copied, the count becomes 6 and the answer is
    // CKR_BUFFER_TOO_SMALL.
    const CK_ULONG filled = std::min<CK_ULONG>(capacity, items.size());
    if (filled) std::memcpy(records, items.data(), filled * sizeof(CertificateRecord));
    *count = items.size();
    // A failed listing outranks a short buffer, and both outrank an error from closing the
    // session.
    if (failure != CKR_OK) return failure;
    if (records != nullptr && items.size() > capacity) return CKR_BUFFER_TOO_SMALL;
    return rv;
}

// Counts X.509 certificate objects only. The listing's count also includes key pairs without a
// certificate, so it can be higher and is the one to size a buffer by.
static CK_RV zemlor_GetNumOfCertificatesBody(CK_SLOT_ID slot, CK_ULONG* count) {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    ModuleCall f;
    if (!f) return CKR_VENDOR_NOT_LOADED;
    OwnSession own(f.functions(), slot);
    if (own.opened() != CKR_OK) return own.opened();
    const CK_SESSION_HANDLE session = own.handle();
    if (session == CK_INVALID_HANDLE) return CKR_OK;

    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
    };
    // The count is written even when the search fails, so the return code has to be looked at
    // first.
    CK_RV rv = CKR_OK;
    *count = findAll(f.functions(), session, attributes, 2, &rv).size();
    CK_RV close = own.close();
    return rv != CKR_OK ? rv : close;
}

// No exception leaves the layer: each entry answers a code instead.
extern "C" CK_RV zemlor_GetCertificatesAttribute(CK_SLOT_ID slot, CertificateRecord* records,
                                                 CK_ULONG* count) {
    return guardedCall([&] { return zemlor_GetCertificatesAttributeBody(slot, records, count); });
}

// Answers from the last listing without calling the module, so it shows the token as it was then.
extern "C" CK_RV zemlor_GetListedCertificates(CK_SLOT_ID slot, CertificateRecord* records,
                                              CK_ULONG* count) {
    return guardedCall([&]() -> CK_RV {
        if (count == nullptr) return CKR_ARGUMENTS_BAD;
        // Unlike in the listing itself, a count of 0 means no room here, not the default size.
        const CK_ULONG capacity = records == nullptr ? 0 : *count;
        CertificateState& state = certificateState();
        std::lock_guard lock(state.mutex);
        auto listed = state.certificateCache.find(slot);
        // The slot was not listed, or another slot's listing has replaced it. A listed slot
        // without items answers CKR_OK and a count of 0.
        if (listed == state.certificateCache.end()) return CKR_DATA_INVALID;
        const std::vector<CertificateRecord>& items = listed->second;
        const CK_ULONG filled = std::min<CK_ULONG>(capacity, items.size());
        if (filled) std::memcpy(records, items.data(), filled * sizeof(CertificateRecord));
        *count = items.size();
        return items.size() > capacity && records != nullptr ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    });
}

extern "C" CK_RV zemlor_GetNumOfCertificates(CK_SLOT_ID slot, CK_ULONG* count) {
    return guardedCall([&] { return zemlor_GetNumOfCertificatesBody(slot, count); });
}
