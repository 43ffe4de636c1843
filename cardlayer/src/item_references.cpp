// How other programs name what is on the token: PKCS#11 URIs of the token and of an item's
// objects, and the OpenSSH line of an item's public key.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/uri.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "cardlayer/zemlor.h"
#include "cert_objects.h"
#include "module_state.h"
#include "toolkit/exact_der.h"

namespace cardlayer {
namespace {

using certs::Bytes;

using certs::ItemIndex;
using certs::KeyObject;
using certs::OwnSession;
using certs::TokenObjects;

// A PKCS#11 URI (RFC 7512) of the token, or with objectClass of one of its objects; p11-kit
// does the escaping of labels that hold spaces, '/', ';' or any byte outside ASCII.
bool formatUri(const CK_TOKEN_INFO& token, const Bytes& id, const Bytes& label,
               CK_OBJECT_CLASS objectClass, std::string& out) {
    std::unique_ptr<P11KitUri, decltype(&p11_kit_uri_free)> uri(p11_kit_uri_new(),
                                                                p11_kit_uri_free);
    if (!uri) return false;
    CK_TOKEN_INFO* fields = p11_kit_uri_get_token_info(uri.get());
    // These fields have a fixed width, padded with blanks and without a terminator, so the whole
    // width is copied and no string function may be used on them. The pointer leads into the URI's
    // own token info, so writing here is what sets it.
    std::memcpy(fields->label, token.label, sizeof fields->label);
    std::memcpy(fields->manufacturerID, token.manufacturerID, sizeof fields->manufacturerID);
    std::memcpy(fields->model, token.model, sizeof fields->model);
    std::memcpy(fields->serialNumber, token.serialNumber, sizeof fields->serialNumber);
    // CK_UNAVAILABLE_INFORMATION stands for "the token itself"; id and label are then ignored.
    const bool forObject = objectClass != CK_UNAVAILABLE_INFORMATION;
    if (forObject) {
        CK_ATTRIBUTE cls = {CKA_CLASS, &objectClass, sizeof objectClass};
        if (p11_kit_uri_set_attribute(uri.get(), &cls) != P11_KIT_URI_OK) return false;
        // CK_ATTRIBUTE takes a pointer to non-const data, hence the copies. An empty id or label
        // is left out of the URI instead of being set as an empty value.
        Bytes idCopy = id, labelCopy = label;
        CK_ATTRIBUTE a = {CKA_ID, idCopy.data(), idCopy.size()};
        if (!id.empty() && p11_kit_uri_set_attribute(uri.get(), &a) != P11_KIT_URI_OK) return false;
        CK_ATTRIBUTE l = {CKA_LABEL, labelCopy.data(), labelCopy.size()};
        if (!label.empty() && p11_kit_uri_set_attribute(uri.get(), &l) != P11_KIT_URI_OK)
            return false;
    }
    // p11-kit allocates this text, and it has to be released here once out holds its own copy.
    char* text = nullptr;
    if (p11_kit_uri_format(uri.get(),
                           forObject ? P11_KIT_URI_FOR_OBJECT_ON_TOKEN : P11_KIT_URI_FOR_TOKEN,
                           &text) != P11_KIT_URI_OK)
        return false;
    out = text;
    std::free(text);
    return true;
}

// The item's number from its identifier text; false when it is not a decimal number.
bool itemNumber(const std::string& identifier, std::uint64_t& number) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so anything longer is refused
    // at once. The digit test is needed because strtoull also takes leading spaces and signs: "-1"
    // would turn into that largest value.
    if (identifier.empty() || identifier.size() > 20) return false;
    for (char c : identifier)
        if (c < '0' || c > '9') return false;
    // strtoull sets errno only on failure, so an older error must be cleared first.
    // 99999999999999999999 passes the length test but overflows, sets ERANGE and gives false.
    errno = 0;
    number = std::strtoull(identifier.c_str(), nullptr, 10);
    return errno == 0;
}

// One item of a fresh pass over the token, with the session that saw it.
struct Item {
    // The entry holds texts that are looked up in objects, so both must come from the same pass.
    TokenObjects objects;
    IndexEntry entry;
};

// Scans the token, builds the certificate index and from it the key pair index, then looks the
// number up in both. Certificates are asked first, so a number found in both gives the
// certificate's entry.
CK_RV findItem(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const std::string& identifier,
               Item& item) {
    std::uint64_t number = 0;
    if (!itemNumber(identifier, number)) return CKR_ARGUMENTS_BAD;
    item.objects = certs::scanToken(f, session,
                                    certs::kCertificateIds | certs::kCertificateValues |
                                        certs::kPublicKeyIds | certs::kPublicKeyDetails |
                                        certs::kPrivateKeyIds | certs::kPrivateKeyDetails);
    ItemIndex certificates = certs::buildCertificateIndex(item.objects);
    ItemIndex keyPairs = certs::buildKeyPairIndex(item.objects, certificates);
    if (auto found = certificates.find(number); found != certificates.end()) {
        // Copied, because both indexes end with this function.
        item.entry = found->second;
        return CKR_OK;
    }
    if (auto found = keyPairs.find(number); found != keyPairs.end()) {
        item.entry = found->second;
        return CKR_OK;
    }
    // An item out of sight of a failed search is not gone: the module's code says why.
    return item.objects.failure != CKR_OK ? item.objects.failure : CKR_OBJECT_HANDLE_INVALID;
}

// The layer's kept session, else one of the call's own (public objects only, then).
class AnySession {
  public:
    // own_ is constructed in either case, but its result counts only when the layer keeps no
    // session for the slot. With a kept session opened_ stays CKR_OK, whatever own_ reports.
    AnySession(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) : own_(f, slot) {
        handle_ = getSlotSession(slot);
        if (handle_ == CK_INVALID_HANDLE) {
            opened_ = own_.opened();
            handle_ = own_.handle();
        }
    }
    CK_RV opened() const { return opened_; }
    CK_SESSION_HANDLE handle() const { return handle_; }

  private:
    OwnSession own_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
    CK_RV opened_ = CKR_OK;
};

// A fresh pass over the token for one item, in the layer's session or one of the call's own.
struct ItemLookup {
    // Members are destroyed in reverse order, so the session goes while f, whose function list it
    // was built with, still exists. The session is optional because it can be built only after f
    // has been tested.
    ModuleCall f;
    std::optional<AnySession> session;
    Item item;

    // Must have returned CKR_OK before item or handle() is used: until the session is emplaced,
    // handle() would dereference an empty optional.
    CK_RV find(CK_SLOT_ID slot, const std::string& identifier) {
        if (!f) return CKR_VENDOR_NOT_LOADED;
        session.emplace(f.functions(), slot);
        if (session->opened() != CKR_OK) return session->opened();
        return findItem(f.functions(), session->handle(), identifier, item);
    }
    CK_FUNCTION_LIST* functions() const { return f.functions(); }
    CK_SESSION_HANDLE handle() const { return session->handle(); }
};

// OpenSSH's wire encoding: a 32-bit length, then the bytes.
void putString(Bytes& out, const unsigned char* data, std::size_t length) {
    // Most significant byte first: the 7 bytes of "ssh-rsa" are preceded by 00 00 00 07.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(length >> shift));
    out.insert(out.end(), data, data + length);
}
void putString(Bytes& out, const std::string& text) {
    putString(out, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}
// A positive integer without leading zeros, with a zero byte before a set high bit.
void putMpint(Bytes& out, const Bytes& magnitude) {
    // For example 00 01 00 01 loses its first byte and is written as 00 00 00 03 01 00 01. A
    // magnitude of zeros only, or an empty one, becomes a string of length 0.
    std::size_t start = 0;
    while (start < magnitude.size() && magnitude[start] == 0) ++start;
    Bytes value;
    // The format is signed, so a set high bit would read as a negative number: 80 is written as 00
    // 80, with length 2.
    if (start < magnitude.size() && (magnitude[start] & 0x80)) value.push_back(0);
    value.insert(value.end(), magnitude.begin() + static_cast<std::ptrdiff_t>(start),
                 magnitude.end());
    putString(out, value.data(), value.size());
}

// The OpenSSH key type and curve name of an EC key's parameters (a named curve's OID).
bool sshCurve(const Bytes& ecParams, std::string& type, std::string& curve) {
    // Each entry is the whole DER encoding, tag and length included. The length is kept apart
    // because the shorter identifiers do not fill the 10 bytes.
    static const struct {
        unsigned char oid[10];
        std::size_t length;
        const char* name;
    } kCurves[] = {{{0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}, 10, "nistp256"},
                   {{0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22}, 7, "nistp384"},
                   {{0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23}, 7, "nistp521"}};
    for (const auto& c : kCurves) {
        // Only an exact match counts. Parameters in another form, or of another curve, give false
        // and leave type and curve untouched.
        if (ecParams.size() == c.length && std::memcmp(ecParams.data(), c.oid, c.length) == 0) {
            curve = c.name;
            type = "ecdsa-sha2-" + curve;
            return true;
        }
    }
    return false;
}

// The key blob from a key object's parts; false for a type OpenSSH does not take.
bool blobOfParts(CK_KEY_TYPE keyType, const Bytes& modulus, const Bytes& exponent,
                 const Bytes& ecParams, const Bytes& point, std::string& type, Bytes& blob) {
    // Nothing is added to blob unless the result is true, so a caller may try again with another
    // source and the same blob. A missing part counts as failure.
    if (keyType == CKK_RSA && !modulus.empty() && !exponent.empty()) {
        type = "ssh-rsa";
        putString(blob, type);
        // The exponent comes before the modulus in an ssh-rsa blob; swapped, the key would be a
        // different one.
        putMpint(blob, exponent);
        putMpint(blob, modulus);
        return true;
    }
    std::string curve;
    // 0x04 marks an uncompressed point, the form the blob needs; a compressed one, starting with
    // 02 or 03, is refused. sshCurve stands last because it fills type and curve.
    if (keyType == CKK_EC && !point.empty() && point[0] == 0x04 &&
        sshCurve(ecParams, type, curve)) {
        putString(blob, type);
        putString(blob, curve);
        putString(blob, point.data(), point.size());
        return true;
    }
    return false;
}

// The same from a certificate's public key, for an item whose key object says too little.
bool blobOfCertificate(const Bytes& der, std::string& type, Bytes& blob) {
    std::unique_ptr<X509, decltype(&X509_free)> x(DecodeExactDer(der.data(), der.size()),
                                                  X509_free);
    // The key is borrowed from x and valid only as long as x lives, so it is not freed here.
    EVP_PKEY* key = x ? X509_get0_pubkey(x.get()) : nullptr;
    if (!key) return false;
    // With bn null on entry OpenSSL allocates the number, and the lambda must free it. If the
    // parameter cannot be read, the result is empty and blobOfParts refuses it.
    auto bignum = [&](const char* name) {
        BIGNUM* bn = nullptr;
        Bytes out;
        if (EVP_PKEY_get_bn_param(key, name, &bn)) {
            out.resize(static_cast<std::size_t>(BN_num_bytes(bn)));
            BN_bn2bin(bn, out.data());
        }
        BN_free(bn);
        return out;
    };
    // An RSA-PSS key is a type of its own in OpenSSL and does not match "RSA", so it ends in false
    // below.
    if (EVP_PKEY_is_a(key, "RSA"))
        return blobOfParts(CKK_RSA, bignum("n"), bignum("e"), {}, {}, type, blob);
    if (!EVP_PKEY_is_a(key, "EC")) return false;
    // OpenSSL gives the group as a name, such as prime256v1. Turned into an object identifier and
    // encoded, it becomes the bytes 06 08 2a and so on that sshCurve compares, so both sources
    // share one table.
    char group[64] = {0};
    if (!EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, nullptr)) return false;
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj(group, 0),
                                                                  ASN1_OBJECT_free);
    Bytes params = certs::derOf(i2d_ASN1_OBJECT, oid.get());
    // Enough for the largest curve in the table: an uncompressed nistp521 point takes 1 + 2 * 66 =
    // 133 bytes. The resize below cuts the rest away.
    Bytes point(256);
    std::size_t length = 0;
    if (!EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point.data(), point.size(),
                                         &length))
        return false;
    point.resize(length);
    return blobOfParts(CKK_EC, {}, {}, params, point, type, blob);
}

std::string base64(const Bytes& data) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes: 4 bytes need 9 places. The returned count, here 8, leaves the NUL out, and the
    // resize drops it.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                            static_cast<int>(data.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// A label as a comment of one line: control characters become spaces.
std::string commentOf(const Bytes& label) {
    // A line break in a label would otherwise end the key's line and begin another. Bytes from
    // 0x80 up stay as they are, so UTF-8 text survives.
    std::string text(label.begin(), label.end());
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return text;
}

// Needs no session, since C_GetTokenInfo works on the slot.
CK_RV tokenUri(CK_SLOT_ID slot, char* uri, std::size_t size) {
    if (!uri || size == 0) return CKR_VENDOR_NULL_ARGUMENT;
    ModuleCall f;
    if (!f) return CKR_VENDOR_NOT_LOADED;
    CK_TOKEN_INFO info;
    if (CK_RV rv = f->C_GetTokenInfo(slot, &info); rv != CKR_OK) return rv;
    std::string text;
    if (!formatUri(info, {}, {}, CK_UNAVAILABLE_INFORMATION, text)) return CKR_HOST_MEMORY;
    // The terminator counts too: a URI of 40 characters needs a size of 41. If it does not fit,
    // the buffer is left untouched.
    if (text.size() + 1 > size) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(uri, text.c_str(), text.size() + 1);
    return CKR_OK;
}

// objectClass chooses which of the item's objects is named, whichever index the item was found in:
// an item found by its certificate can be asked for its private key. If the item has no such
// object, the answer is CKR_OBJECT_HANDLE_INVALID.
CK_RV itemUri(CK_SLOT_ID slot, const std::string& identifier, CK_OBJECT_CLASS objectClass,
              std::string* uri) {
    if (!uri) return CKR_VENDOR_NULL_ARGUMENT;
    if (objectClass != CKO_CERTIFICATE && objectClass != CKO_PUBLIC_KEY &&
        objectClass != CKO_PRIVATE_KEY)
        return CKR_ARGUMENTS_BAD;
    ItemLookup look;
    if (CK_RV rv = look.find(slot, identifier); rv != CKR_OK) return rv;
    Item& item = look.item;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    std::string idText;
    if (objectClass == CKO_CERTIFICATE) {
        if (const auto* c = item.objects.certificateOfEntry(item.entry.certificate)) {
            object = c->handle;
            idText = c->idText;
        }
    } else {
        const std::string& text =
            objectClass == CKO_PUBLIC_KEY ? item.entry.publicKey : item.entry.privateKey;
        const KeyObject* key = objectClass == CKO_PUBLIC_KEY ? item.objects.publicKey(text)
                                                             : item.objects.privateKey(text);
        // An empty text means that the entry has no key of this class, so a key object returned
        // for it must not be used.
        if (key && !text.empty()) {
            object = key->handle;
            idText = key->idText;
        }
    }
    if (object == CK_INVALID_HANDLE) return CKR_OBJECT_HANDLE_INVALID;
    Bytes label;
    // The label is optional: if it comes back empty, the URI names the object by class and
    // identifier alone.
    certs::readAttribute(look.functions(), look.handle(), object, CKA_LABEL, label);
    CK_TOKEN_INFO info;
    if (CK_RV rv = look.functions()->C_GetTokenInfo(slot, &info); rv != CKR_OK) return rv;
    // The scan keeps the identifier as hex text, while the URI's CKA_ID needs the raw bytes.
    return formatUri(info, certs::hexBytes(idText), label, objectClass, *uri) ? CKR_OK
                                                                              : CKR_HOST_MEMORY;
}

// Builds the blob from the first source that yields one: public key object, private key object,
// then certificate. The line is the type, the blob in base64 and, if there is one, the label.
CK_RV sshPublicKey(CK_SLOT_ID slot, const std::string& identifier, std::string* line) {
    if (!line) return CKR_VENDOR_NULL_ARGUMENT;
    ItemLookup look;
    if (CK_RV rv = look.find(slot, identifier); rv != CKR_OK) return rv;
    Item& item = look.item;
    const KeyObject* publicKey =
        item.entry.publicKey.empty() ? nullptr : item.objects.publicKey(item.entry.publicKey);
    const KeyObject* privateKey =
        item.entry.privateKey.empty() ? nullptr : item.objects.privateKey(item.entry.privateKey);
    const auto* certificate = item.entry.certificate.empty()
                                  ? nullptr
                                  : item.objects.certificateOfEntry(item.entry.certificate);
    std::string type;
    Bytes blob;
    bool made = false;
    // The key object first, as ssh-keygen reads it; the certificate's key where it says less.
    for (const KeyObject* key : {publicKey, privateKey}) {
        // Without typeRead the key type is not known and must not be used to choose a branch.
        if (made || !key || !key->typeRead) continue;
        Bytes exponent;
        // The exponent is read here from the token, while the modulus and the EC values come from
        // the scan.
        if (key->keyType == CKK_RSA)
            certs::readAttribute(look.functions(), look.handle(), key->handle, CKA_PUBLIC_EXPONENT,
                                 exponent);
        // The attribute may wrap the point, but blobOfParts expects the bare point with its
        // leading 0x04.
        Bytes point = key->ecPoint.empty() ? Bytes() : certs::ecPointFromAttribute(key->ecPoint);
        made = blobOfParts(key->keyType, key->modulus, exponent, key->ecParams, point, type, blob);
    }
    if (!made && certificate && certificate->valueRead)
        made = blobOfCertificate(certificate->value, type, blob);
    // Objects that exist but yield no usable key are told apart from an entry with no objects at
    // all.
    if (!made)
        return publicKey || privateKey || certificate ? CKR_KEY_TYPE_INCONSISTENT
                                                      : CKR_OBJECT_HANDLE_INVALID;
    Bytes label;
    // The last branch may dereference certificate: with both key objects null, only the
    // certificate can have made the blob.
    CK_OBJECT_HANDLE named = publicKey    ? publicKey->handle
                             : privateKey ? privateKey->handle
                                          : certificate->handle;
    certs::readAttribute(look.functions(), look.handle(), named, CKA_LABEL, label);
    *line = type + " " + base64(blob);
    if (!label.empty()) *line += " " + commentOf(label);
    return CKR_OK;
}

}  // namespace

namespace certs {

// Gives the DER of the public key info, taking the certificate first and then the key objects, the
// reverse of sshPublicKey's order.
CK_RV itemPublicKeyInfo(CK_SLOT_ID slot, const std::string& identifier, Bytes& der) {
    ItemLookup look;
    if (CK_RV rv = look.find(slot, identifier); rv != CKR_OK) return rv;
    Item& item = look.item;
    // The steps below take an empty der to mean "nothing found yet", so bytes left by the caller
    // would pass for a result.
    der.clear();
    // The certificate's own bytes first, so that the file equals what it certifies.
    if (const auto* c = item.entry.certificate.empty()
                            ? nullptr
                            : item.objects.certificateOfEntry(item.entry.certificate);
        c && c->valueRead) {
        std::unique_ptr<X509, decltype(&X509_free)> x(
            DecodeExactDer(c->value.data(), c->value.size()), X509_free);
        // A certificate that does not decode leaves der empty, and the key objects get their turn.
        // The X509_PUBKEY belongs to x and is not freed.
        if (x) der = derOf(i2d_X509_PUBKEY, X509_get_X509_PUBKEY(x.get()));
    }
    const KeyObject* publicKey =
        item.entry.publicKey.empty() ? nullptr : item.objects.publicKey(item.entry.publicKey);
    const KeyObject* privateKey =
        item.entry.privateKey.empty() ? nullptr : item.objects.privateKey(item.entry.privateKey);
    for (const KeyObject* key : {publicKey, privateKey})
        if (der.empty() && key && key->typeRead)
            der = publicKeyInfoOf(look.functions(), look.handle(), *key);
    if (!der.empty()) return CKR_OK;
    // Here a certificate counts as soon as the entry names one, even if its value could not be
    // read.
    return publicKey || privateKey || !item.entry.certificate.empty() ? CKR_KEY_TYPE_INCONSISTENT
                                                                      : CKR_OBJECT_HANDLE_INVALID;
}

}  // namespace certs
}  // namespace cardlayer

// size counts the terminator; uri is written only on success.
extern "C" CK_RV zemlor_TokenUri(CK_SLOT_ID slot, char* uri, size_t size) {
    return cardlayer::guardedCall([&] { return cardlayer::tokenUri(slot, uri, size); });
}

// The string is assigned only once the whole URI has been formatted, so a failure leaves it as it
// was.
extern "C" CK_RV zemlor_ItemUri(CK_SLOT_ID slot, const std::string& identifier,
                                CK_OBJECT_CLASS objectClass, std::string* uri) {
    return cardlayer::guardedCall(
        [&] { return cardlayer::itemUri(slot, identifier, objectClass, uri); });
}

// line changes only when a key was made; on any error code it keeps its former text.
extern "C" CK_RV zemlor_SshPublicKey(CK_SLOT_ID slot, const std::string& identifier,
                                     std::string* line) {
    return cardlayer::guardedCall([&] { return cardlayer::sshPublicKey(slot, identifier, line); });
}
