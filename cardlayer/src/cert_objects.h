// Reading certificate and key objects from a token, and the indexes that give
// each listed item its identifier. Shared by the listing, export, deletion and import.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cardlayer/zemlor.h"

namespace cardlayer::certs {

using Bytes = std::vector<unsigned char>;

// Upper-case hex pairs, joined by separator unless it is '\0'.
std::string hexText(const unsigned char* bytes, std::size_t length, char separator);
// The bytes of hex pairs, with or without colons between them; empty when the text is not.
Bytes hexBytes(const std::string& text);
// The DER of an OpenSSL object through its i2d_ function; empty when it gives none.
template <typename Encoder, typename Value>
Bytes derOf(Encoder encode, const Value* value) {
    if (value == nullptr) return {};
    int length = encode(value, nullptr);
    if (length <= 0) return {};
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    if (encode(value, &out) != length) return {};
    return der;
}

// CKA_ID as upper-case hex pairs joined by colons ("01:AB"); empty for no bytes.
std::string identifierText(const Bytes& id);
// The item's number: a 64-bit hash of its identifier text, stable within the process.
std::uint64_t identifierHash(const std::string& text);

// A template that owns the values its attributes point to; they are wiped when it goes
// (private key parts pass through here).
class Template {
  public:
    Template() = default;
    Template(Template&&) = default;
    Template& operator=(Template&&) = default;
    ~Template();
    void add(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t length);
    void add(CK_ATTRIBUTE_TYPE type, const Bytes& value) { add(type, value.data(), value.size()); }
    void add(CK_ATTRIBUTE_TYPE type, const std::string& value) {
        add(type, value.data(), value.size());
    }
    void addBool(CK_ATTRIBUTE_TYPE type, bool value) {
        CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
        add(type, &b, sizeof b);
    }
    void addUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { add(type, &value, sizeof value); }
    CK_ATTRIBUTE* data() { return attributes_.data(); }
    CK_ULONG size() const { return attributes_.size(); }

  private:
    std::list<Bytes> storage_;
    std::vector<CK_ATTRIBUTE> attributes_;
};

// Every handle the template finds; empty when the search fails, and `rv` then gets the
// failure. A search that gives a handle twice or goes past 100,000 objects fails
// with CKR_GENERAL_ERROR.
std::vector<CK_OBJECT_HANDLE> findAll(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                      CK_ATTRIBUTE* attributes, CK_ULONG count,
                                      CK_RV* rv = nullptr);
// The first handle the template finds, or CK_INVALID_HANDLE. `rv` gets the first failure.
CK_OBJECT_HANDLE findFirst(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes,
                           CK_ULONG count, CK_RV* rv = nullptr);

// One attribute to read; `bound` is the buffer offered in the combined read.
struct AttributeRead {
    AttributeRead(CK_ATTRIBUTE_TYPE t, std::size_t b) : type(t), bound(b) {}
    CK_ATTRIBUTE_TYPE type;
    std::size_t bound;
    Bytes value;
    bool present = false;
};

// Reads all attributes in one C_GetAttributeValue with bounded buffers. An
// attribute that did not fit is read again on its own (length, then value);
// one the object lacks stays absent. Answers the combined call's code.
CK_RV readAttributes(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     std::vector<AttributeRead>& reads);
// Length, then value, of one attribute; false when the object does not give it.
bool readAttribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, Bytes& value, CK_RV* rv = nullptr);

struct CertificateObject {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    std::string idText;
    // The text its item is indexed by: idText, or for one of several
    // certificates with that CKA_ID, idText '#' fingerprint.
    std::string entryText;
    Bytes value;
    bool valueRead = false;
};

struct KeyObject {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    std::string idText;
    bool typeRead = false;
    CK_KEY_TYPE keyType = 0;
    Bytes modulus;
    Bytes ecParams;
    Bytes ecPoint;
    // CKA_LABEL, read with the details; empty when the key has none.
    std::string label;
};

// What one pass over the token found, in the module's order.
struct TokenObjects {
    std::vector<CertificateObject> certificates;
    std::vector<KeyObject> publicKeys;
    std::vector<KeyObject> privateKeys;
    // The module's first failure while searching or reading an object's identifier: the
    // objects above are then not all there are.
    CK_RV failure = CKR_OK;

    // A certificate with that CKA_ID.
    const CertificateObject* certificate(const std::string& idText) const;
    // The certificate of a certificateIndex entry's text (see buildCertificateIndex).
    const CertificateObject* certificateOfEntry(const std::string& entryText) const;
    const KeyObject* publicKey(const std::string& idText) const;
    const KeyObject* privateKey(const std::string& idText) const;
};

enum ScanParts : unsigned {
    kCertificateIds = 1,
    kCertificateValues = 2,
    kPublicKeyIds = 4,
    kPublicKeyDetails = 8,
    kPrivateKeyIds = 16,
    kPrivateKeyDetails = 32,
};

// The name of a key item: its CKA_LABEL, else its CKA_ID as hex pairs.
std::string keyItemLabel(const KeyObject& key);

// One search per object class and one read per object, as `parts` asks.
// Certificates that share a CKA_ID always have their values read, since
// their items are told apart by them.
TokenObjects scanToken(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, unsigned parts);

using ItemIndex = std::map<std::uint64_t, IndexEntry>;

// certificateIndex: every certificate, under its entryText. The key pair of a
// CKA_ID (a public key, or a private key without one) goes with the certificate
// of that CKA_ID, or of several, with the one of the smallest entryText.
ItemIndex buildCertificateIndex(const TokenObjects& objects);
// keyPairIndex: every public key without a certificate of its CKA_ID, then every
// private key with neither (withKeys, publicKey empty). Numbers taken by `taken` are
// not reused, so that no two items share one.
ItemIndex buildKeyPairIndex(const TokenObjects& objects, const ItemIndex& taken);

// Size in bits of a public key object: the modulus, or the curve of its
// parameters (the point's size for a curve without a known name); 0 when unknown.
std::int32_t keySizeBits(const KeyObject& key);
// The point of a CKA_EC_POINT value: the content of its DER OCTET STRING, or the value itself
// when that is not valid DER holding a point (pointLength long, when known).
Bytes ecPointFromAttribute(const Bytes& value, std::size_t pointLength = 0);
// A key object's public key as a DER SubjectPublicKeyInfo (RSA: modulus and exponent; EC:
// named curve and point); empty when the object says too little.
Bytes publicKeyInfoOf(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const KeyObject& key);
// An item's public key as a DER SubjectPublicKeyInfo: its certificate's, else its public key
// object's, else its private key's public parts.
CK_RV itemPublicKeyInfo(CK_SLOT_ID slot, const std::string& identifier, Bytes& der);
// The point wrapped in a DER OCTET STRING, as CKA_EC_POINT holds it.
Bytes ecPointAttribute(const unsigned char* point, std::size_t length);

// The first 16 hex digits of the SHA-256 of a certificate's DER bytes.
std::string fingerprintText(const Bytes& der);
// Whether the certificate's public key is the key object's (RSA modulus, EC
// point); false when either cannot be told.
bool publicKeyMatches(const Bytes& certificateDer, const KeyObject& key);
// The CKA_ID of a key on the token (public, else private) whose key is the
// certificate's; false when there is none.
bool matchingKeyId(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const Bytes& certificateDer,
                   Bytes& id);

// The last listing's records, for the details of an item; guarded by the lock.
struct CertificateState {
    std::mutex mutex;
    std::map<CK_SLOT_ID, std::vector<CertificateRecord>> certificateCache;
    // The DER bytes of each listed certificate, by the item's identifier text.
    std::map<CK_SLOT_ID, std::map<std::string, Bytes>> certificateValues;
};
CertificateState& certificateState();

// The certificate followed by the issuers of its certification path among `onToken`, nearest
// first, each as DER.
std::vector<Bytes> certificationChain(const Bytes& certificate,
                                      const std::vector<const Bytes*>& onToken);

// Opens a read-write session of the operation's own; 0 with CKR_OK when the
// module gives a null handle.
CK_RV openOwnSession(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_SESSION_HANDLE* session);

// An operation's own session, closed however the operation ends.
class OwnSession {
  public:
    OwnSession(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) : f_(f) {
        opened_ = openOwnSession(f, slot, &handle_);
    }
    ~OwnSession() { close(); }
    OwnSession(const OwnSession&) = delete;
    OwnSession& operator=(const OwnSession&) = delete;
    CK_RV opened() const { return opened_; }
    CK_SESSION_HANDLE handle() const { return handle_; }
    // C_CloseSession's answer; CKR_OK when there is nothing to close.
    CK_RV close() {
        if (handle_ == CK_INVALID_HANDLE) return CKR_OK;
        CK_SESSION_HANDLE handle = handle_;
        handle_ = CK_INVALID_HANDLE;
        return f_->C_CloseSession(handle);
    }

  private:
    CK_FUNCTION_LIST* f_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
    CK_RV opened_;
};

}  // namespace cardlayer::certs
