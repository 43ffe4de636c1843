#include "cert_objects.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "toolkit/der_pkcs12.h"

namespace cardlayer::certs {
namespace {

// Handles asked for per C_FindObjects; searches go on until a call gives fewer.
constexpr CK_ULONG kFindBatch = 100;
// More objects than any token holds: a search past this is a module that lies.
constexpr std::size_t kMostFound = 100000;

// Bounds offered in the combined reads: large enough for every identifier, key
// and certificate in use, so that one call per object is the rule.
constexpr std::size_t kIdBound = 256;
constexpr std::size_t kValueBound = 16384;
constexpr std::size_t kModulusBound = 1024;
constexpr std::size_t kEcParamsBound = 256;
constexpr std::size_t kEcPointBound = 512;
constexpr std::size_t kLabelBound = 256;

// Reads the CKA_ID of a scanned object. A module that has no CKA_ID for it
// gives the empty identifier, as an empty CKA_ID would; false when the object
// cannot be read at all.
bool takeId(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
            const AttributeRead& read, std::string& idText, CK_RV& failure) {
    if (read.present) {
        idText = identifierText(read.value);
        return true;
    }
    Bytes id;
    CK_RV rv = CKR_OK;
    if (readAttribute(f, session, object, CKA_ID, id, &rv)) {
        idText = identifierText(id);
        return true;
    }
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID) {
        idText.clear();
        return true;
    }
    // An object gone since the search is simply not there any more.
    if (failure == CKR_OK && rv != CKR_OBJECT_HANDLE_INVALID) failure = rv;
    return false;
}

std::vector<CK_OBJECT_HANDLE> findClass(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                        CK_OBJECT_CLASS objectClass, CK_RV& failure) {
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
    };
    CK_RV rv = CKR_OK;
    std::vector<CK_OBJECT_HANDLE> handles =
        findAll(f, session, attributes, objectClass == CKO_CERTIFICATE ? 2 : 1, &rv);
    if (failure == CKR_OK) failure = rv;
    return handles;
}

void scanKeys(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
              bool details, std::vector<KeyObject>& keys, CK_RV& failure) {
    for (CK_OBJECT_HANDLE handle : findClass(f, session, objectClass, failure)) {
        std::vector<AttributeRead> reads = {{CKA_ID, kIdBound}};
        if (details) {
            reads.push_back({CKA_KEY_TYPE, sizeof(CK_KEY_TYPE)});
            reads.push_back({CKA_MODULUS, kModulusBound});
            reads.push_back({CKA_EC_PARAMS, kEcParamsBound});
            reads.push_back({CKA_EC_POINT, kEcPointBound});
            reads.push_back({CKA_LABEL, kLabelBound});
        }
        CK_RV rv = readAttributes(f, session, handle, reads);
        KeyObject key;
        key.handle = handle;
        if (!takeId(f, session, handle, reads[0], key.idText, failure)) continue;
        if (details) {
            if (!reads[1].present && rv != CKR_OK)
                reads[1].present = readAttribute(f, session, handle, CKA_KEY_TYPE, reads[1].value);
            if (reads[1].present && reads[1].value.size() == sizeof(CK_KEY_TYPE)) {
                key.typeRead = true;
                std::memcpy(&key.keyType, reads[1].value.data(), sizeof key.keyType);
            }
            // A module may report the attributes the key type lacks rather than the
            // one that did not fit: what the type needs gets a read of its own.
            if (rv != CKR_OK && key.typeRead) {
                auto need = [&](AttributeRead& read) {
                    if (!read.present)
                        read.present = readAttribute(f, session, handle, read.type, read.value);
                };
                if (key.keyType == CKK_RSA) need(reads[2]);
                if (key.keyType == CKK_EC) {
                    need(reads[3]);
                    need(reads[4]);
                }
            }
            key.modulus = std::move(reads[2].value);
            key.ecParams = std::move(reads[3].value);
            key.ecPoint = std::move(reads[4].value);
            key.label.assign(reads[5].value.begin(), reads[5].value.end());
        }
        keys.push_back(std::move(key));
    }
}

// Inserts an entry under the text's number. A different text that gives a
// number already in use takes the next free one, so no item hides another; the
// same text again keeps the first object found.
void insertEntry(ItemIndex& index, const ItemIndex* taken, const std::string& text,
                 std::string IndexEntry::*key, IndexEntry entry) {
    std::uint64_t number = identifierHash(text);
    for (;;) {
        // All bits set is what a text that is no number reads as; no item takes it.
        if (number == ~std::uint64_t{0}) {
            ++number;
            continue;
        }
        auto found = index.find(number);
        if (found != index.end()) {
            if (found->second.*key == text) return;
        } else if (taken == nullptr || !taken->contains(number)) {
            index.emplace(number, std::move(entry));
            return;
        }
        ++number;
    }
}

// Gives each certificate the text of its item. One that shares its CKA_ID is
// told apart by its own bytes, never by where the module's search put it; one
// whose value the module does not give falls back to its place among those.
void nameSharedCertificates(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                            std::vector<CertificateObject>& certificates) {
    std::map<std::string, std::size_t> sharing;
    for (const CertificateObject& c : certificates) ++sharing[c.idText];
    std::map<std::string, std::size_t> unread;
    for (CertificateObject& c : certificates) {
        if (sharing[c.idText] == 1) {
            c.entryText = c.idText;
            continue;
        }
        if (!c.valueRead) c.valueRead = readAttribute(f, session, c.handle, CKA_VALUE, c.value);
        c.entryText =
            c.idText + "#" +
            (c.valueRead ? fingerprintText(c.value) : "n" + std::to_string(++unread[c.idText]));
    }
}

}  // namespace

std::string hexText(const unsigned char* bytes, std::size_t length, char separator) {
    std::string text(length * 3 + 1, '\0');
    std::size_t written = 0;
    if (OPENSSL_buf2hexstr_ex(text.data(), text.size(), &written, bytes, length, separator) != 1)
        return {};
    text.resize(written > 0 ? written - 1 : 0);  // without the terminator
    return text;
}

Bytes hexBytes(const std::string& text) {
    long length = 0;
    unsigned char* raw = OPENSSL_hexstr2buf(text.c_str(), &length);
    if (raw == nullptr) return {};
    Bytes bytes(raw, raw + length);
    OPENSSL_clear_free(raw, static_cast<std::size_t>(length));
    return bytes;
}

Template::~Template() {
    for (Bytes& stored : storage_) OPENSSL_cleanse(stored.data(), stored.size());
}

void Template::add(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(value);
    Bytes& stored = storage_.emplace_back(bytes, bytes + length);
    attributes_.push_back({type, stored.data(), stored.size()});
}

std::string identifierText(const Bytes& id) {
    return hexText(id.data(), id.size(), ':');
}

std::uint64_t identifierHash(const std::string& text) {
    static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
    return std::hash<std::string_view>{}(text);
}

std::vector<CK_OBJECT_HANDLE> findAll(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                      CK_ATTRIBUTE* attributes, CK_ULONG count, CK_RV* rv) {
    std::vector<CK_OBJECT_HANDLE> handles;
    CK_RV result = f->C_FindObjectsInit(session, attributes, count);
    if (rv) *rv = result;
    if (result != CKR_OK) return handles;
    // A module whose search never ends (the same handles again, or new ones without end)
    // would otherwise hold the operation and fill the memory.
    std::unordered_set<CK_OBJECT_HANDLE> seen;
    CK_OBJECT_HANDLE batch[kFindBatch];
    for (;;) {
        CK_ULONG found = 0;
        result = f->C_FindObjects(session, batch, kFindBatch, &found);
        bool endless = result == CKR_OK && found > kFindBatch;
        for (CK_ULONG i = 0; result == CKR_OK && !endless && i < found; ++i)
            endless = !seen.insert(batch[i]).second || seen.size() > kMostFound;
        if (result == CKR_OK && endless) result = CKR_GENERAL_ERROR;
        if (result != CKR_OK) {
            if (rv) *rv = result;
            handles.clear();
            break;
        }
        handles.insert(handles.end(), batch, batch + found);
        if (found < kFindBatch) break;
    }
    // The handles found are the answer; ending the search cannot change them.
    f->C_FindObjectsFinal(session);
    return handles;
}

CK_OBJECT_HANDLE findFirst(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes,
                           CK_ULONG count, CK_RV* rv) {
    CK_RV result = f->C_FindObjectsInit(session, attributes, count);
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    if (result == CKR_OK) {
        CK_ULONG found = 0;
        result = f->C_FindObjects(session, &handle, 1, &found);
        if (result != CKR_OK || found == 0) handle = CK_INVALID_HANDLE;
        CK_RV final = f->C_FindObjectsFinal(session);
        if (result == CKR_OK) result = final;
    }
    if (rv) *rv = result;
    return handle;
}

bool readAttribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, Bytes& value, CK_RV* rv) {
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    CK_RV result = f->C_GetAttributeValue(session, object, &attribute, 1);
    if (result == CKR_OK && attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        result = CKR_ATTRIBUTE_TYPE_INVALID;
    if (result == CKR_OK) {
        value.assign(attribute.ulValueLen, 0);
        attribute.pValue = value.data();
        result = f->C_GetAttributeValue(session, object, &attribute, 1);
        if (result == CKR_OK) value.resize(std::min<CK_ULONG>(attribute.ulValueLen, value.size()));
    }
    if (rv) *rv = result;
    if (result != CKR_OK) value.clear();
    return result == CKR_OK;
}

CK_RV readAttributes(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     std::vector<AttributeRead>& reads) {
    std::vector<CK_ATTRIBUTE> attributes;
    attributes.reserve(reads.size());
    for (AttributeRead& read : reads) {
        read.value.assign(read.bound, 0);
        read.present = false;
        attributes.push_back({read.type, read.value.data(), read.value.size()});
    }
    CK_RV rv = f->C_GetAttributeValue(session, object, attributes.data(), attributes.size());
    bool answered = rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
                    rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_BUFFER_TOO_SMALL;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        CK_ULONG length = attributes[i].ulValueLen;
        if (answered && length != CK_UNAVAILABLE_INFORMATION && length <= reads[i].bound) {
            reads[i].value.resize(length);
            reads[i].present = true;
        } else {
            reads[i].value.clear();
        }
    }
    // A module that gave the true length of a value too large for its buffer,
    // or reported the shortage without saying which, gets a read of its own.
    if (rv == CKR_BUFFER_TOO_SMALL) {
        for (AttributeRead& read : reads)
            if (!read.present)
                read.present = readAttribute(f, session, object, read.type, read.value);
    }
    return rv;
}

namespace {

// The first object of the list whose text field is text.
template <typename Object>
const Object* firstWith(const std::vector<Object>& list, std::string Object::*field,
                        const std::string& text) {
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const Object& object) { return object.*field == text; });
    return found == list.end() ? nullptr : &*found;
}

}  // namespace

const CertificateObject* TokenObjects::certificate(const std::string& idText) const {
    return firstWith(certificates, &CertificateObject::idText, idText);
}

const CertificateObject* TokenObjects::certificateOfEntry(const std::string& entryText) const {
    return firstWith(certificates, &CertificateObject::entryText, entryText);
}

const KeyObject* TokenObjects::publicKey(const std::string& idText) const {
    return firstWith(publicKeys, &KeyObject::idText, idText);
}

const KeyObject* TokenObjects::privateKey(const std::string& idText) const {
    return firstWith(privateKeys, &KeyObject::idText, idText);
}

TokenObjects scanToken(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, unsigned parts) {
    TokenObjects objects;
    if (parts & (kCertificateIds | kCertificateValues)) {
        const bool values = parts & kCertificateValues;
        for (CK_OBJECT_HANDLE handle : findClass(f, session, CKO_CERTIFICATE, objects.failure)) {
            std::vector<AttributeRead> reads = {{CKA_ID, kIdBound}};
            if (values) reads.push_back({CKA_VALUE, kValueBound});
            CK_RV rv = readAttributes(f, session, handle, reads);
            CertificateObject certificate;
            certificate.handle = handle;
            if (!takeId(f, session, handle, reads[0], certificate.idText, objects.failure))
                continue;
            if (values) {
                if (!reads[1].present && rv != CKR_OK)
                    reads[1].present = readAttribute(f, session, handle, CKA_VALUE, reads[1].value);
                certificate.valueRead = reads[1].present;
                certificate.value = std::move(reads[1].value);
            }
            objects.certificates.push_back(std::move(certificate));
        }
        nameSharedCertificates(f, session, objects.certificates);
    }
    if (parts & (kPublicKeyIds | kPublicKeyDetails))
        scanKeys(f, session, CKO_PUBLIC_KEY, parts & kPublicKeyDetails, objects.publicKeys,
                 objects.failure);
    if (parts & (kPrivateKeyIds | kPrivateKeyDetails))
        scanKeys(f, session, CKO_PRIVATE_KEY, parts & kPrivateKeyDetails, objects.privateKeys,
                 objects.failure);
    return objects;
}

ItemIndex buildCertificateIndex(const TokenObjects& objects) {
    // The certificate each CKA_ID's key pair goes with.
    std::map<std::string, const CertificateObject*> holder;
    for (const CertificateObject& c : objects.certificates) {
        const CertificateObject*& h = holder[c.idText];
        if (h == nullptr || c.entryText < h->entryText) h = &c;
    }
    ItemIndex index;
    for (const CertificateObject& c : objects.certificates) {
        IndexEntry entry{c.entryText, {}, {}};
        if (holder[c.idText] == &c) {
            if (objects.publicKey(c.idText)) {
                entry.publicKey = entry.privateKey = c.idText;
                entry.withKeys = true;
            } else if (objects.privateKey(c.idText)) {
                entry.privateKey = c.idText;
                entry.withKeys = true;
            }
        }
        insertEntry(index, nullptr, c.entryText, &IndexEntry::certificate, std::move(entry));
    }
    return index;
}

ItemIndex buildKeyPairIndex(const TokenObjects& objects, const ItemIndex& taken) {
    ItemIndex index;
    for (const KeyObject& k : objects.publicKeys) {
        if (objects.certificate(k.idText)) continue;
        insertEntry(index, &taken, k.idText, &IndexEntry::publicKey,
                    {{}, k.idText, k.idText, true});
    }
    // A private key that another program wrote alone is an item of its own, so that it can be
    // seen and deleted. Its number follows from its text as a key pair's does.
    for (const KeyObject& k : objects.privateKeys) {
        if (objects.certificate(k.idText) || objects.publicKey(k.idText)) continue;
        insertEntry(index, &taken, k.idText, &IndexEntry::privateKey, {{}, {}, k.idText, true});
    }
    return index;
}

std::string keyItemLabel(const KeyObject& key) {
    std::string label = key.label;
    // A label padded as the token's own strings are reads without its blanks.
    while (!label.empty() && (label.back() == ' ' || label.back() == '\0')) label.pop_back();
    return label.empty() ? key.idText : label;
}

Bytes ecPointFromAttribute(const Bytes& value, std::size_t pointLength) {
    const unsigned char* in = value.data();
    std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> der(
        d2i_ASN1_OCTET_STRING(nullptr, &in, static_cast<long>(value.size())),
        ASN1_OCTET_STRING_free);
    // Valid DER only: the whole value, encoded as DER would encode it again (no BER lengths
    // or constructed forms).
    if (!der || in != value.data() + value.size() ||
        i2d_ASN1_OCTET_STRING(der.get(), nullptr) != static_cast<int>(value.size()))
        return value;
    const unsigned char* content = ASN1_STRING_get0_data(der.get());
    const auto length = static_cast<std::size_t>(ASN1_STRING_length(der.get()));
    // A bare point may read as DER too; its content is then not a point of the right length.
    const bool point = pointLength ? length == pointLength
                                   : length > 0 && (content[0] == 0x02 || content[0] == 0x03 ||
                                                    content[0] == 0x04);
    return point ? Bytes(content, content + length) : value;
}

Bytes ecPointAttribute(const unsigned char* point, std::size_t length) {
    std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> der(
        ASN1_OCTET_STRING_new(), ASN1_OCTET_STRING_free);
    if (!der || ASN1_OCTET_STRING_set(der.get(), point, static_cast<int>(length)) != 1) return {};
    return derOf(i2d_ASN1_OCTET_STRING, der.get());
}

std::int32_t keySizeBits(const KeyObject& key) {
    if (!key.typeRead) return 0;
    if (key.keyType == CKK_RSA) return static_cast<std::int32_t>(key.modulus.size() * 8);
    if (key.keyType == CKK_EC) {
        std::uint32_t bits = 0;
        if (!key.ecParams.empty())
            getECCPubKeyLengthByOID(key.ecParams.data(), key.ecParams.size(), &bits);
        if (bits == 0) {
            Bytes point = ecPointFromAttribute(key.ecPoint);
            if (point.size() > 1 && point[0] == 0x04) bits = (point.size() - 1) / 2 * 8;
        }
        return static_cast<std::int32_t>(bits);
    }
    return 0;
}

CertificateState& certificateState() {
    static CertificateState instance;
    return instance;
}

CK_RV openOwnSession(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_SESSION_HANDLE* session) {
    *session = CK_INVALID_HANDLE;
    return f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, session);
}

}  // namespace cardlayer::certs
