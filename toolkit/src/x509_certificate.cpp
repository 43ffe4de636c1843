/*
 * Wraps an OpenSSL X509 and answers questions about it: names, serials, dates, public key, usages
 * and issuers. The parser accepts only input that re-encodes to the same bytes and hands the
 * decoded structure to SetX509, which owns it from then on, wraps its extensions and computes the
 * cached key usage. The getters read from that structure, if there is one. The chain questions
 * build on each other: a self-signature test ends the issuer walk, the walk yields a chain, and
 * the pool form of IsValid reports on that chain's completeness and dates.
 */
#include "toolkit/x509_certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "ec_degree.h"
#include "toolkit/exact_der.h"

namespace {

// Several threads may parse at once; initialising twice does no harm.
std::atomic<bool> parserInitialised{false};

constexpr char kInvalidDate[] = "[invalid date]";

// First entry of the attribute, as stored, up to the first zero byte; empty when absent.
void NameText(const X509_NAME* name, int nid, std::string& text) {
    char buffer[1024] = {};
    int length = 0;
    if (name != nullptr) {
        length =
            X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), nid, buffer, sizeof(buffer));
    }
    // Its length, not its first NUL, ends the name: a NUL inside is shown, never cuts it.
    text.assign(buffer, static_cast<std::size_t>(
                            std::clamp(length, 0, static_cast<int>(sizeof(buffer)) - 1)));
}

// Index of the last entry of the attribute, -1 when there is none.
int LastIndex(const X509_NAME* name, int nid) {
    int last = -1;
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, nid, i)) {
        last = i;
    }
    return last;
}

bool Digits(const unsigned char* text, int count) {
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

int Number(const unsigned char* text, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

void Store(int* target, int value) {
    if (target != nullptr) *target = value;
}

// Big-endian bytes of the number, minimal length.
ByteBuffer BignumBytes(const BIGNUM* number) {
    ByteBuffer bytes;
    bytes.SetLength(static_cast<unsigned long>(BN_num_bytes(number)));
    if (bytes.GetLength() != 0) BN_bn2bin(number, const_cast<unsigned char*>(bytes.GetData()));
    return bytes;
}

std::string NumericOid(const ASN1_OBJECT* object) {
    char buffer[511] = {};
    if (object != nullptr) OBJ_obj2txt(buffer, sizeof(buffer), object, 1);
    return buffer;
}

}  // namespace

// Decodes a certificate only if the input holds exactly one and nothing after it. The result is
// encoded again and compared, so a form that OpenSSL tolerates but writes differently is refused
// too. The caller frees the result with X509_free.
X509* DecodeExactDer(const unsigned char* der, std::size_t length) {
    if (der == nullptr || length == 0 || length > static_cast<std::size_t>(LONG_MAX))
        return nullptr;
    const unsigned char* cursor = der;
    X509* decoded = d2i_X509(nullptr, &cursor, static_cast<long>(length));
    if (decoded == nullptr) return nullptr;
    unsigned char* again = nullptr;
    // d2i_X509 moves the cursor past what it read, so a cursor short of the end means trailing
    // bytes; -1 then skips the encoding and leaves the second buffer null, which OPENSSL_free
    // accepts.
    const int written = cursor == der + length ? i2d_X509(decoded, &again) : -1;
    const bool exact = written > 0 && static_cast<std::size_t>(written) == length &&
                       std::memcmp(again, der, length) == 0;
    OPENSSL_free(again);
    if (!exact) {
        X509_free(decoded);
        return nullptr;
    }
    return decoded;
}

X509CertificateParser::X509CertificateParser() {
    if (!parserInitialised) {
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
        parserInitialised = true;
    }
}

X509Certificate* X509CertificateParser::Parse(ByteBuffer& der) {
    if (der.GetData() == nullptr || der.GetLength() == 0 ||
        der.GetLength() > static_cast<unsigned long>(LONG_MAX)) {
        return nullptr;
    }
    X509* decoded = DecodeExactDer(der.GetData(), der.GetLength());
    if (decoded == nullptr) return nullptr;
    auto* certificate = new X509Certificate();
    certificate->SetX509(decoded);
    certificate->SetDEREncoded(der.GetAt(0) == 0x30);
    return certificate;
}

// Keeps a borrowed pointer: the extension belongs to the certificate it came from and must not be
// used after that is freed.
void X509Extension::SetX509Extension(X509_extension_st* extension) {
    extension_ = extension;
    critical_ = extension != nullptr && X509_EXTENSION_get_critical(extension) == 1;
}

int X509Extension::GetName(std::string& name) const {
    if (extension_ == nullptr) return 0;
    const ASN1_OBJECT* object = X509_EXTENSION_get_object(extension_);
    const char* longName = OBJ_nid2ln(OBJ_obj2nid(object));
    name = std::string(longName != nullptr ? longName : "") + " ( " + NumericOid(object) + " )";
    return 0;
}

int X509Extension::GetShortName(std::string& name) const {
    if (extension_ == nullptr) return 0;
    const char* shortName = OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(extension_)));
    name = shortName != nullptr ? shortName : "";
    return 0;
}

int X509Extension::GetOid(std::string& oid) const {
    if (extension_ == nullptr) return 0;
    oid = NumericOid(X509_EXTENSION_get_object(extension_));
    return 0;
}

// Basic constraints become text such as "CA: Yes, Pathlen: 0", where an absent path length also
// reads 0. Any other extension is dumped as hex, as in "Unknown data: 03 02 ", with a trailing
// space.
int X509Extension::GetData(std::string& data) const {
    if (extension_ == nullptr) return 0;
    if (OBJ_obj2nid(X509_EXTENSION_get_object(extension_)) == NID_basic_constraints) {
        auto* constraints = static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(extension_));
        if (constraints != nullptr) {
            long pathLength =
                constraints->pathlen != nullptr ? ASN1_INTEGER_get(constraints->pathlen) : 0;
            char text[64];
            std::snprintf(text, sizeof(text), ", Pathlen: %ld", pathLength);
            data = std::string("CA: ") + (constraints->ca ? "Yes" : "No") + text;
            BASIC_CONSTRAINTS_free(constraints);
            return 0;
        }
        // An undecodable value is shown as raw bytes, like any unknown extension.
    }
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension_);
    data = "Unknown data: ";
    int count = std::min(ASN1_STRING_length(value), 511);
    const unsigned char* bytes = ASN1_STRING_get0_data(value);
    for (int i = 0; i < count; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%02X ", bytes[i]);
        data += hex;
    }
    return 0;
}

X509Certificate::X509Certificate() = default;

// Copies the certificate, so the caller keeps its own; SetX509 by itself would take ownership.
X509Certificate::X509Certificate(x509_st* certificate) {
    if (certificate != nullptr) SetX509(X509_dup(certificate));
}

X509Certificate::~X509Certificate() {
    extensions_.clear();
    X509_free(x509_);
}

// Takes ownership of the certificate and frees the one held before. Null is allowed and leaves an
// empty object with no extensions and key usage 0.
void X509Certificate::SetX509(x509_st* certificate) {
    if (x509_ != nullptr) {
        extensions_.clear();
        X509_free(x509_);
    }
    x509_ = certificate;
    if (x509_ != nullptr) {
        int count = X509_get_ext_count(x509_);
        for (int i = 0; i < count; ++i) {
            X509_EXTENSION* extension = X509_get_ext(x509_, i);
            if (extension == nullptr) continue;
            X509Extension wrapped;
            wrapped.SetX509Extension(extension);
            extensions_.push_back(wrapped);
        }
        // Purpose -1 tests no purpose; the call makes OpenSSL parse and cache the extension flags
        // before FillKeyUsage reads them.
        X509_check_purpose(x509_, -1, 0);
    }
    FillKeyUsage();
}

// Without a certificate text stays as it was; with one, an absent attribute empties it. The result
// is 0 in both cases, so callers have to look at the text.
#define NAME_GETTER(member, which, nid)                          \
    int X509Certificate::member(std::string& text) const {       \
        if (x509_ != nullptr) NameText(which(x509_), nid, text); \
        return 0;                                                \
    }

NAME_GETTER(GetIssuerCommonName, X509_get_issuer_name, NID_commonName)
NAME_GETTER(GetIssuerCountry, X509_get_issuer_name, NID_countryName)
NAME_GETTER(GetIssuerLocality, X509_get_issuer_name, NID_localityName)
NAME_GETTER(GetIssuerRegion, X509_get_issuer_name, NID_stateOrProvinceName)
NAME_GETTER(GetIssuerOrganisation, X509_get_issuer_name, NID_organizationName)
NAME_GETTER(GetIssuerOrganisationUnit, X509_get_issuer_name, NID_organizationalUnitName)
NAME_GETTER(GetIssuerEmailAddress, X509_get_issuer_name, NID_pkcs9_emailAddress)
NAME_GETTER(GetSubjectCountry, X509_get_subject_name, NID_countryName)
NAME_GETTER(GetSubjectLocality, X509_get_subject_name, NID_localityName)
NAME_GETTER(GetSubjectOrganisation, X509_get_subject_name, NID_organizationName)
NAME_GETTER(GetSubjectOrganisationUnit, X509_get_subject_name, NID_organizationalUnitName)
NAME_GETTER(GetSubjectEmailAddress, X509_get_subject_name, NID_pkcs9_emailAddress)

#undef NAME_GETTER

int X509Certificate::GetSubjectCommonName(std::string& text) const {
    if (x509_ == nullptr) return 0;
    const X509_NAME* subject = X509_get_subject_name(x509_);
    // A name usually runs from general to specific, so the last common name is the most specific
    // one. Without one the last e-mail address stands in, and without either text is left
    // unchanged.
    int index = LastIndex(subject, NID_commonName);
    if (index < 0) index = LastIndex(subject, NID_pkcs9_emailAddress);
    if (index < 0) return 0;
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    const char* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(data));
    int length = ASN1_STRING_length(data);
    if (bytes == nullptr || length <= 0) {
        text.clear();
    } else {
        text.assign(bytes, static_cast<size_t>(length));
    }
    return 0;
}

static ByteBuffer NameDer(const X509_NAME* name) {
    ByteBuffer der;
    const unsigned char* bytes = nullptr;
    size_t length = 0;
    if (name != nullptr && X509_NAME_get0_der(const_cast<X509_NAME*>(name), &bytes, &length) == 1) {
        der.SetData(bytes, length);
    }
    return der;
}

ByteBuffer X509Certificate::GetIssuer() const {
    return x509_ != nullptr ? NameDer(X509_get_issuer_name(x509_)) : ByteBuffer();
}

ByteBuffer X509Certificate::GetSubject() const {
    return x509_ != nullptr ? NameDer(X509_get_subject_name(x509_)) : ByteBuffer();
}

ByteBuffer X509Certificate::GetSerialNumber() const {
    ByteBuffer serial;
    if (x509_ == nullptr) return serial;
    const ASN1_INTEGER* number = X509_get0_serialNumber(x509_);
    // These are the bare magnitude bytes, without tag, length or sign padding: serial 128 gives 80
    // here, while GetDERSerialNumber gives 02 02 00 80.
    serial.SetData(ASN1_STRING_get0_data(number),
                   static_cast<unsigned long>(ASN1_STRING_length(number)));
    return serial;
}

ByteBuffer X509Certificate::GetDERSerialNumber() const {
    ByteBuffer serial;
    if (x509_ == nullptr) return serial;
    unsigned char* der = nullptr;
    int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(x509_), &der);
    if (length > 0) serial.SetData(der, static_cast<unsigned long>(length));
    OPENSSL_free(der);
    return serial;
}

long X509Certificate::GetVersion() const {
    // Counted from zero as in the encoding, so a version 3 certificate gives 2. No certificate
    // gives 0, as version 1 does.
    return x509_ != nullptr ? X509_get_version(x509_) : 0;
}

// Reads the digits straight from the ASN.1 text and ignores the time zone suffix. Outputs are
// zeroed first and filled only at the end, so a time that cannot be read leaves them all 0; the
// return value is 0 either way, and a month of 0 is the sign of failure.
int X509Certificate::ParseTime(const asn1_string_st* time, int* year, int* month, int* day,
                               int* hour, int* minute, int* second) {
    for (int* output : {year, month, day, hour, minute, second}) Store(output, 0);
    if (time == nullptr) return 0;
    const unsigned char* text = ASN1_STRING_get0_data(time);
    int length = ASN1_STRING_length(time);
    int type = ASN1_STRING_type(time);
    int values[6] = {};
    int offset;
    if (type == V_ASN1_UTCTIME && length >= 10 && Digits(text, 10)) {
        int shortYear = Number(text, 2);
        // Two-digit years pivot at 50, as X.509 prescribes: 49 is 2049 and 50 is 1950.
        values[0] = shortYear < 50 ? 2000 + shortYear : 1900 + shortYear;
        offset = 2;
    } else if (type == V_ASN1_GENERALIZEDTIME && length >= 12 && Digits(text, 12)) {
        values[0] = Number(text, 4);
        offset = 4;
    } else {
        return 0;
    }
    // Month, day, hour and minute follow the year in pairs. For the UTC time 491231235900Z, offset
    // 2 gives 12, 31, 23 and 59.
    for (int i = 1; i < 5; ++i) values[i] = Number(text + offset + 2 * (i - 1), 2);
    if (values[1] < 1 || values[1] > 12) return 0;
    int secondsAt = offset + 8;
    if (length >= secondsAt + 2 && Digits(text + secondsAt, 2)) {
        values[5] = Number(text + secondsAt, 2);
    }
    Store(year, values[0]);
    Store(month, values[1]);
    Store(day, values[2]);
    Store(hour, values[3]);
    Store(minute, values[4]);
    Store(second, values[5]);
    return 0;
}

int X509Certificate::GetNotBefore(int* year, int* month, int* day) const {
    int hour, minute, second;
    return GetNotBefore(year, month, day, &hour, &minute, &second);
}

int X509Certificate::GetNotAfter(int* year, int* month, int* day) const {
    int hour, minute, second;
    return GetNotAfter(year, month, day, &hour, &minute, &second);
}

int X509Certificate::GetNotBefore(int* year, int* month, int* day, int* hour, int* minute,
                                  int* second) const {
    return ParseTime(x509_ != nullptr ? X509_get0_notBefore(x509_) : nullptr, year, month, day,
                     hour, minute, second);
}

int X509Certificate::GetNotAfter(int* year, int* month, int* day, int* hour, int* minute,
                                 int* second) const {
    return ParseTime(x509_ != nullptr ? X509_get0_notAfter(x509_) : nullptr, year, month, day, hour,
                     minute, second);
}

int X509Certificate::Asn1TimeToString(asn1_string_st* time, char* buffer, unsigned long size) {
    if (buffer == nullptr || size == 0) return 0;
    // The placeholder goes in first, so every later failure leaves readable text. strncpy does not
    // terminate a text that fills the buffer, hence the explicit zero: a size of 5 gives "[inv".
    std::strncpy(buffer, kInvalidDate, size);
    buffer[size - 1] = '\0';
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return 0;
    if (time != nullptr && ASN1_TIME_print(bio, time) > 0) {
        int limit = static_cast<int>(std::min<unsigned long>(size - 1, INT_MAX));
        int count = BIO_read(bio, buffer, limit);
        if (count > 0) buffer[count] = '\0';
    }
    BIO_free(bio);
    return 0;
}

int X509Certificate::GetValidityBegin(std::string& text) const {
    if (x509_ == nullptr) return 0;
    char buffer[512];
    Asn1TimeToString(const_cast<ASN1_TIME*>(X509_get0_notBefore(x509_)), buffer, sizeof(buffer));
    text = buffer;
    return 0;
}

int X509Certificate::GetValidityEnd(std::string& text) const {
    if (x509_ == nullptr) return 0;
    char buffer[512];
    Asn1TimeToString(const_cast<ASN1_TIME*>(X509_get0_notAfter(x509_)), buffer, sizeof(buffer));
    text = buffer;
    return 0;
}

bool X509Certificate::IsValid() const {
    if (x509_ == nullptr) return false;
    // A null second argument means the current time. X509_cmp_time returns 0 for a time it cannot
    // read, which fails either test, and counts an equal time as earlier, so the certificate is no
    // longer valid in the very second it ends.
    return X509_cmp_time(X509_get0_notBefore(x509_), nullptr) < 0 &&
           X509_cmp_time(X509_get0_notAfter(x509_), nullptr) > 0;
}

// True only when this certificate ends strictly later; equal ends give false. A time that
// ParseTime cannot read is all zeros and so ranks before any real date.
bool X509Certificate::EndsAfter(X509Certificate& other) const {
    int mine[6], theirs[6];
    GetNotAfter(&mine[0], &mine[1], &mine[2], &mine[3], &mine[4], &mine[5]);
    other.GetNotAfter(&theirs[0], &theirs[1], &theirs[2], &theirs[3], &theirs[4], &theirs[5]);
    for (int i = 0; i < 3; ++i) {
        if (mine[i] != theirs[i]) return mine[i] > theirs[i];
    }
    return mine[3] * 3600 + mine[4] * 60 + mine[5] > theirs[3] * 3600 + theirs[4] * 60 + theirs[5];
}

int X509Certificate::GetPublicKeyType() const {
    EVP_PKEY* key = x509_ != nullptr ? X509_get0_pubkey(x509_) : nullptr;
    if (key == nullptr) return 0;
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
            return 1;
        case EVP_PKEY_DSA:
            return 2;
        case EVP_PKEY_EC:
            return 3;
        default:
            return 0;
    }
}

// Returns 0 whether or not the key was filled, so callers must look at the key itself; the EC form
// returns 1 when it fails.
int X509Certificate::GetPublicKey(RSAPublicKey& key) const {
    EVP_PKEY* publicKey = x509_ != nullptr ? X509_get0_pubkey(x509_) : nullptr;
    if (publicKey == nullptr || EVP_PKEY_get_base_id(publicKey) != EVP_PKEY_RSA) return 0;
    BIGNUM* modulus = nullptr;
    BIGNUM* exponent = nullptr;
    if (EVP_PKEY_get_bn_param(publicKey, OSSL_PKEY_PARAM_RSA_N, &modulus) == 1 &&
        EVP_PKEY_get_bn_param(publicKey, OSSL_PKEY_PARAM_RSA_E, &exponent) == 1) {
        key.SetModulus(BignumBytes(modulus));
        key.SetPublicExponent(BignumBytes(exponent));
    }
    BN_free(modulus);
    BN_free(exponent);
    return 0;
}

int X509Certificate::GetPublicKey(ECPublicKey& key) const {
    EVP_PKEY* publicKey = x509_ != nullptr ? X509_get0_pubkey(x509_) : nullptr;
    if (publicKey == nullptr || EVP_PKEY_get_base_id(publicKey) != EVP_PKEY_EC) return 1;

    // The curve travels as its object identifier with spaces for dots: prime256v1 becomes 1 2 840
    // 10045 3 1 7. An explicit curve may have no name here, and the key's curve name is then left
    // alone.
    std::string curveName;
    char group[80] = {};
    if (EVP_PKEY_get_utf8_string_param(publicKey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                       nullptr) == 1) {
        int nid = OBJ_txt2nid(group);
        if (nid != NID_undef) {
            char oid[80] = {};
            OBJ_obj2txt(oid, sizeof(oid), OBJ_nid2obj(nid), 1);
            curveName = oid;
            std::replace(curveName.begin(), curveName.end(), '.', ' ');
        }
    }

    int degree = EcGroupDegree(publicKey);
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    int result = 1;
    if (degree > 0 && EVP_PKEY_get_bn_param(publicKey, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
        EVP_PKEY_get_bn_param(publicKey, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1) {
        // Rounds bits up to whole bytes: 256 gives 32 and 521 gives 66. Both coordinates are
        // padded to that size, because a leading zero byte would otherwise be lost and the length
        // would vary from key to key.
        int size = (degree + 7) / 8;
        ByteBuffer qx, qy;
        qx.SetLength(static_cast<unsigned long>(size));
        qy.SetLength(static_cast<unsigned long>(size));
        if (qx.GetData() != nullptr && qy.GetData() != nullptr &&
            BN_bn2binpad(x, const_cast<unsigned char*>(qx.GetData()), size) == size &&
            BN_bn2binpad(y, const_cast<unsigned char*>(qy.GetData()), size) == size) {
            if (!curveName.empty()) key.SetCurveName(curveName);
            key.SetQx(qx);
            key.SetQy(qy);
            result = 0;
        }
    }
    BN_free(x);
    BN_free(y);
    return result;
}

void X509Certificate::FillKeyUsage() {
    // Without the key usage extension the value stays 0, where X509_get_key_usage itself would
    // report every bit as set.
    keyUsage_ = 0;
    if (x509_ == nullptr) return;
    uint32_t flags = X509_get_extension_flags(x509_);
    // The mask keeps the eight usages of the first byte; decipherOnly, 0x8000, falls outside.
    if (flags & EXFLAG_KUSAGE) keyUsage_ = X509_get_key_usage(x509_) & 0xFF;
    // Extended usages are folded in as the basic bits that go with them and only ever add. A
    // certificate with server authentication alone ends up with 0x80 | 0x20, that is 0xA0.
    if (checkExtendedKeyUsage_ && (flags & EXFLAG_XKUSAGE)) {
        uint32_t extended = X509_get_extended_key_usage(x509_);
        if (extended & (XKU_SSL_CLIENT | XKU_SMIME | XKU_CODE_SIGN | XKU_TIMESTAMP)) {
            keyUsage_ |= KU_DIGITAL_SIGNATURE;
        }
        if (extended & XKU_OCSP_SIGN) keyUsage_ |= KU_DIGITAL_SIGNATURE | KU_CRL_SIGN;
        if (extended & XKU_SSL_SERVER) keyUsage_ |= KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT;
    }
}

// An exact match: 0x80 | 0x40 is 0xC0, and one further bit, such as key encipherment giving 0xE0,
// makes it false. Bits that FillKeyUsage added from extended usages count as well.
bool X509Certificate::IsIdentity() const {
    return keyUsage_ == (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION);
}

bool X509Certificate::IsSignOnly() const {
    return keyUsage_ == (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION);
}

// With nid -1 the mere presence of the extension is enough and it is not decoded; otherwise that
// usage must be listed.
bool X509Certificate::IsExtentionExtendedKeyUsageExists(int nid) const {
    if (x509_ == nullptr) return false;
    int index = X509_get_ext_by_NID(x509_, NID_ext_key_usage, -1);
    if (index < 0) return false;
    if (nid == -1) return true;
    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(X509_get_ext(x509_, index)));
    if (usages == nullptr) return false;
    bool found = false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages) && !found; ++i) {
        found = OBJ_obj2nid(sk_ASN1_OBJECT_value(usages, i)) == nid;
    }
    EXTENDED_KEY_USAGE_free(usages);
    return found;
}

bool X509Certificate::IsSelfSigned() const {
    if (x509_ == nullptr) return false;
    if (X509_NAME_cmp(X509_get_subject_name(x509_), X509_get_issuer_name(x509_)) != 0) {
        return false;
    }
    EVP_PKEY* key = X509_get0_pubkey(x509_);
    return key != nullptr && X509_verify(x509_, key) > 0;
}

bool X509Certificate::IsAuthority() const {
    if (x509_ == nullptr) return false;
    const uint32_t flags = X509_get_extension_flags(x509_);
    // Read from the certificate, not from keyUsage_, where FillKeyUsage may have added KU_CRL_SIGN
    // for an OCSP responder. A missing key usage extension means no authority.
    const bool signsCertificates =
        (flags & EXFLAG_KUSAGE) != 0 &&
        (X509_get_key_usage(x509_) & (KU_KEY_CERT_SIGN | KU_CRL_SIGN)) != 0;
    // The self-signed alternative admits roots that carry no basic constraints.
    return signsCertificates && ((flags & EXFLAG_CA) != 0 || IsSelfSigned());
}

// Gives the first e-mail entry that is not empty, cut at its first zero byte; an entry starting
// with one is skipped for the next.
std::string X509Certificate::GetFirstAlternativeEmail() const {
    std::string email;
    if (x509_ == nullptr) return email;
    GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(x509_, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_EMAIL) continue;
        const ASN1_IA5STRING* text = name->d.rfc822Name;
        const char* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(text));
        const int length = ASN1_STRING_length(text);
        if (bytes != nullptr && length > 0)
            email.assign(bytes, strnlen(bytes, static_cast<size_t>(length)));
        if (!email.empty()) break;
    }
    GENERAL_NAMES_free(names);
    return email;
}

bool X509Certificate::IsSignedBy(X509Certificate* other) const {
    if (x509_ == nullptr || other == nullptr || other->x509_ == nullptr) return false;
    EVP_PKEY* key = X509_get0_pubkey(other->x509_);
    return key != nullptr && X509_verify(x509_, key) > 0;
}

// Returns the first certificate in the pool whose subject equals this issuer, by name alone
// without a signature check. It still belongs to the pool; null also stands for a self-signed
// certificate, which has no other issuer to look for.
X509Certificate* X509Certificate::GetIssuerCertificate(std::list<X509Certificate*>& pool) const {
    if (x509_ == nullptr || IsSelfSigned()) return nullptr;
    const X509_NAME* issuer = X509_get_issuer_name(x509_);
    if (issuer == nullptr)
        throw std::invalid_argument("Unable to get this certificate issuer DN !");
    for (X509Certificate* candidate : pool) {
        if (candidate == nullptr || candidate->x509_ == nullptr) continue;
        if (X509_NAME_cmp(X509_get_subject_name(candidate->x509_), issuer) == 0) return candidate;
    }
    return nullptr;
}

// Builds the chain with the topmost certificate in front and this one at the back, so a leaf, its
// intermediate and root give root, intermediate, leaf. The pointers are those of the pool and this
// object.
int X509Certificate::GetCertificateChain(std::list<X509Certificate*>& chain, bool& complete,
                                         std::list<X509Certificate*>& pool) {
    complete = false;
    chain.clear();
    chain.push_back(this);
    X509Certificate* current = this;
    while (!current->IsSelfSigned()) {
        X509Certificate* issuer = current->GetIssuerCertificate(pool);
        if (issuer == nullptr) break;
        // Certificates that name each other (or themselves, without a valid self-signature)
        // as issuer would otherwise make this walk endless.
        bool seen = std::any_of(chain.begin(), chain.end(), [issuer](X509Certificate* member) {
            // Comparing contents as well catches a second copy of a certificate under another
            // pointer.
            return member == issuer || X509_cmp(member->x509_, issuer->x509_) == 0;
        });
        if (seen) break;
        chain.push_front(issuer);
        current = issuer;
    }
    complete = chain.front()->IsSelfSigned();
    return 0;
}

// Collects findings as bits: 4 for this certificate's own dates, 2 for an incomplete chain, 1 for
// another member outside its dates. No finding ends the checks early, so an expired certificate
// without an issuer gives 6. Bits are only added, so errors should start at 0.
bool X509Certificate::IsValid(std::list<X509Certificate*>& pool, unsigned long& errors) {
    bool valid = true;
    if (!IsValid()) {
        errors |= 4;
        valid = false;
    }
    std::list<X509Certificate*> chain;
    bool complete = false;
    GetCertificateChain(chain, complete, pool);
    if (!complete) {
        errors |= 2;
        valid = false;
    }
    for (X509Certificate* member : chain) {
        if (member != this && !member->IsValid()) {
            errors |= 1;
            valid = false;
        }
    }
    return valid;
}
