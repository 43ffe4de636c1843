/*
 * Offers certificate reading to C callers as flat functions over DER bytes. Each call that needs
 * the certificate parses it anew into an X509Certificate, copies the wanted values into the
 * caller's memory and frees the object on return, so no state is kept between calls. Most
 * functions return 1 for success and 0 for failure. Those with in/out lengths follow one pattern:
 * a null buffer asks for the size, and a second call with enough room gets the bytes.
 */
#include "toolkit/cert_details.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ec_degree.h"
#include "toolkit/byte_buffer.h"
#include "toolkit/der_pkcs12.h"
#include "toolkit/x509_certificate.h"

namespace {

// Ties one key usage bit to its display text and to the class it counts towards.
struct UsageName {
    unsigned long bit;
    const char* text;
    uint32_t usageClass;
};

// The classes are bits as well: a certificate with both kinds of usage gets 1 | 2 = 3.
constexpr uint32_t kEncryption = 1;
constexpr uint32_t kSignature = 2;

// The order of the rows is the order of the names in usageDescription, from the lowest bit to the
// highest. A usage of 0xA0 matches 0x20 and then 0x80, giving "Key Encipherment, Digital
// Signature" and class 3.
constexpr UsageName kUsageNames[] = {
    {KU_ENCIPHER_ONLY, "Encipher Only", kEncryption},
    {KU_CRL_SIGN, "CRL Sign", kSignature},
    {KU_KEY_CERT_SIGN, "Key Cert Sign", kSignature},
    {KU_KEY_AGREEMENT, "Key Agreement", kEncryption},
    {KU_DATA_ENCIPHERMENT, "Data Encipherment", kEncryption},
    {KU_KEY_ENCIPHERMENT, "Key Encipherment", kEncryption},
    {KU_NON_REPUDIATION, "NonRepudiation", kSignature},
    {KU_DIGITAL_SIGNATURE, "Digital Signature", kSignature},
};

using Certificate = std::unique_ptr<X509Certificate>;

// Null or empty input is turned away before the parser sees it. The bytes are copied first because
// Parse takes a ByteBuffer, and the unique_ptr frees the certificate on every early return of the
// callers.
Certificate ParseDer(const unsigned char* der, unsigned long length) {
    if (der == nullptr || length == 0) return nullptr;
    ByteBuffer bytes;
    bytes.SetData(der, length);
    X509CertificateParser parser;
    return Certificate(parser.Parse(bytes));
}

// Copies the text into a 256-character field, cut so that it stays terminated.
template <size_t N>
void CopyText(char (&field)[N], const std::string& text) {
    // One byte is held back for the terminator: with a 256-byte field, a text of 300 bytes is cut
    // to 255.
    size_t count = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), count);
    field[count] = '\0';
}

// Gives text such as "5 March 2024", with no leading zero on the day.
std::string DateText(int year, int month, int day) {
    return std::to_string(day) + " " + MonthInText(month) + " " + std::to_string(year);
}

// 2024, 3, 5 becomes "2024-03-05". The range check keeps the result at ten characters, which fits
// the array, and values outside it give an empty string. Month lengths are not checked, so day 31
// passes in any month.
std::string IsoDate(int year, int month, int day) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return {};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

// A buffer given with a too small in/out length fails the call; a null one only asks the size.
bool Fits(const void* buffer, const unsigned long* length, unsigned long needed) {
    return buffer == nullptr || (length != nullptr && *length >= needed);
}

// Reports the length even when there is no buffer, which is what answers a size query. It checks
// no capacity itself, so call Fits for each output first. The copy is skipped for a count of 0,
// where bytes may be null.
void Put(void* buffer, unsigned long* length, const unsigned char* bytes, unsigned long count) {
    if (length != nullptr) *length = count;
    if (buffer != nullptr && count != 0) std::memcpy(buffer, bytes, count);
}

}  // namespace

extern "C" {

// Months count from 1. The result points to static text that the caller must not free, and a month
// out of range gives an empty string rather than null.
const char* MonthInText(int month) {
    static const char* const kMonths[] = {"January",   "February", "March",    "April",
                                          "May",       "June",     "July",     "August",
                                          "September", "October",  "November", "December"};
    return month >= 1 && month <= 12 ? kMonths[month - 1] : "";
}

// Fails only when details is null or the certificate does not parse. Once it has parsed, a missing
// name or an unreadable key does not fail the call but shows up as empty text or 0 bits.
int32_t GetCertificateDetails(const unsigned char* der, unsigned long length,
                              CERT_DETAILS* details) {
    if (details == nullptr) return 0;
    Certificate certificate = ParseDer(der, length);
    if (!certificate) return 0;

    // The version counts from zero, so 2 is V3; versions 1 and 2 share one label.
    CopyText(details->version, certificate->GetVersion() == 2 ? "V3" : "V1/V2");

    ByteBuffer serial = certificate->GetSerialNumber();
    // The serial is binary and may contain zero bytes, so serialNumberLength, not a terminator,
    // tells the reader how much is valid. At most 256 bytes are copied.
    unsigned long serialLength = std::min<unsigned long>(serial.GetLength(), 256);
    if (serialLength != 0) std::memcpy(details->serialNumber, serial.GetData(), serialLength);
    details->serialNumberLength = static_cast<int32_t>(serialLength);

    int year, month, day, hour, minute, second;
    certificate->GetNotBefore(&year, &month, &day);
    CopyText(details->validFrom, DateText(year, month, day));
    CopyText(details->validFromDate, IsoDate(year, month, day));
    certificate->GetNotAfter(&year, &month, &day, &hour, &minute, &second);
    CopyText(details->validTo, DateText(year, month, day));
    CopyText(details->validToDate, IsoDate(year, month, day));

    std::string issuer, subject, email;
    certificate->GetIssuerCommonName(issuer);
    certificate->GetSubjectCommonName(subject);
    certificate->GetSubjectEmailAddress(email);
    // Most certificates now carry the address only among their alternative names.
    if (email.empty()) email = certificate->GetFirstAlternativeEmail();
    CopyText(details->issuerName, issuer);
    CopyText(details->subjectName, subject);
    CopyText(details->email, email);

    unsigned long usage = certificate->GetCertificateUsage();
    std::string usageText;
    details->usageClass = 0;
    for (const UsageName& name : kUsageNames) {
        if ((usage & name.bit) == 0) continue;
        usageText += name.text;
        usageText += ", ";
        details->usageClass |= name.usageClass;
        if (name.bit == KU_NON_REPUDIATION) details->nonRepudiation = 1;
    }
    // Each name was followed by a comma and a space, so the last two characters go: "CRL Sign, "
    // shrinks from 10 to 8. The size test keeps the subtraction from wrapping round when no usage
    // bit was set.
    if (usageText.size() >= 3) usageText.resize(usageText.size() - 2);
    CopyText(details->usageDescription, usageText);
    details->keyUsage = static_cast<uint32_t>(usage);

    char description[64];
    const int keyType = certificate->GetPublicKeyType();
    // Only RSA (1) and EC (3) are passed on. DSA (2) is reported as 0 and takes the default branch
    // below, with 0 bits.
    details->keyType = keyType == 1 || keyType == 3 ? keyType : 0;
    switch (keyType) {
        case 3: {
            ECPublicKey key;
            int bits = 0;
            // bits stays 0 if the key cannot be read or does not fit, and the description then
            // says "ECC (0 Bits)".
            if (certificate->GetPublicKey(key) == 0) {
                ByteBuffer x = key.GetQx(), y = key.GetQy();
                // Only a key that fits whole is stored; none in use comes near the field size.
                if (x.GetLength() + y.GetLength() <= sizeof(details->keyValue)) {
                    std::memcpy(details->keyValue, x.GetData(), x.GetLength());
                    // Y follows X directly with no length in between, so a reader has to know the
                    // coordinate size to split them.
                    std::memcpy(details->keyValue + x.GetLength(), y.GetData(), y.GetLength());
                    // The curve's size: P-521's coordinates take 66 bytes, its size is 521.
                    bits = EcGroupDegree(X509_get0_pubkey(certificate->GetX509()));
                }
            }
            details->keyBits = bits;
            std::snprintf(description, sizeof(description), "ECC (%d Bits)", bits);
            break;
        }
        case 1: {
            RSAPublicKey key;
            // The result is not tested because a key that could not be read leaves the modulus
            // empty, which ends as 0 bits.
            certificate->GetPublicKey(key);
            ByteBuffer modulus = key.GetModulus();
            int bits = 0;
            if (modulus.GetLength() <= sizeof(details->keyValue)) {
                if (modulus.GetLength() != 0) {
                    std::memcpy(details->keyValue, modulus.GetData(), modulus.GetLength());
                }
                // Counts whole bytes of the modulus: 256 bytes give 2048 bits.
                bits = static_cast<int>(modulus.GetLength() * 8);
            }
            details->keyBits = bits;
            std::snprintf(description, sizeof(description), "RSA (%d Bits)", bits);
            break;
        }
        default:
            details->keyBits = 0;
            std::snprintf(description, sizeof(description), "Unknown (%d Bits)", 0);
            break;
    }
    CopyText(details->keyDescription, description);

    if (certificate->IsSelfSigned()) {
        // Being self-signed is not enough for a root: the key usage must also allow signing
        // certificates or CRLs, so a self-signed server certificate with usage 0xA0 gets 0.
        details->rootCA = (usage & (KU_CRL_SIGN | KU_KEY_CERT_SIGN)) != 0 ? 1 : 0;
    }
    return 1;
}

// A result of 0 has two meanings: the certificate did not parse, or it has no usage bits. Only the
// message on stdout tells them apart.
unsigned long GetCertUsage(const unsigned char* der, unsigned long length) {
    Certificate certificate = ParseDer(der, length);
    if (!certificate) {
        std::fputs("X509CertificateParser::Parse(cert) failed", stdout);
        return 0;
    }
    return certificate->GetCertificateUsage();
}

// A certificate without a common name still returns 1, with an empty string. A size of 0 also
// returns 1 once the certificate has parsed, and nothing is written.
int32_t GetCertCommonName(const unsigned char* der, unsigned long length, char* buffer,
                          unsigned long size) {
    if (buffer == nullptr) return 0;
    Certificate certificate = ParseDer(der, length);
    if (!certificate) return 0;
    if (size == 0) return 1;
    // Zeroing the whole buffer supplies the terminator, since at most size - 1 characters are
    // copied over it. With a size of 8, "Example Org" becomes "Example".
    std::memset(buffer, 0, size);
    std::string name;
    certificate->GetSubjectCommonName(name);
    std::memcpy(buffer, name.data(), std::min<size_t>(name.size(), size - 1));
    return 1;
}

// Returns 0 both for a certificate that does not parse and for a key type other than RSA, DSA or
// EC.
int32_t GetCertPublicKeyType(const unsigned char* der, unsigned long length) {
    Certificate certificate = ParseDer(der, length);
    return certificate ? certificate->GetPublicKeyType() : 0;
}

// RSA certificates only. Modulus and exponent are independent outputs, so a caller may pass null
// for the one it does not want.
int32_t ParseCertificateKey(const unsigned char* der, unsigned long length, unsigned char* modulus,
                            unsigned long* modulusLength, unsigned char* exponent,
                            unsigned long* exponentLength) {
    Certificate certificate = ParseDer(der, length);
    if (!certificate || certificate->GetPublicKeyType() != 1) return 0;
    RSAPublicKey key;
    certificate->GetPublicKey(key);
    ByteBuffer n = key.GetModulus(), e = key.GetPublicExponent();
    // Both outputs are checked before either is written, so a failed call leaves buffers and
    // lengths unchanged. Checking and writing one at a time would leave half a key behind.
    if (!Fits(modulus, modulusLength, n.GetLength()) ||
        !Fits(exponent, exponentLength, e.GetLength())) {
        return 0;
    }
    Put(modulus, modulusLength, n.GetData(), n.GetLength());
    Put(exponent, exponentLength, e.GetData(), e.GetLength());
    return 1;
}

int32_t ParseCertificateECKey(const unsigned char* der, unsigned long length, char* curve,
                              unsigned long* curveLength, unsigned char* x, unsigned long* xLength,
                              unsigned char* y, unsigned long* yLength) {
    Certificate certificate = ParseDer(der, length);
    if (!certificate) return 0;
    ECPublicKey key;
    if (certificate->GetPublicKey(key) != 0) return 0;
    std::string name = key.GetCurveName();
    ByteBuffer qx = key.GetQx(), qy = key.GetQy();
    // The curve name's length includes its terminator, so a name of 10 characters needs 11 bytes.
    // As with the RSA key, all outputs are checked before the first write.
    if (!Fits(curve, curveLength, name.size() + 1) || !Fits(x, xLength, qx.GetLength()) ||
        !Fits(y, yLength, qy.GetLength())) {
        return 0;
    }
    Put(curve, curveLength, reinterpret_cast<const unsigned char*>(name.c_str()), name.size() + 1);
    Put(x, xLength, qx.GetData(), qx.GetLength());
    Put(y, yLength, qy.GetData(), qy.GetLength());
    return 1;
}

// The identifier is a SHA-1 digest of the public key, so certificates over the same key get the
// same one. EC keys are hashed as 0x04, X, Y, the uncompressed point form; with 32-byte
// coordinates that is 65 bytes. RSA keys are hashed as a zero byte and the modulus.
int32_t MakeCertificateID(const unsigned char* der, unsigned long length, unsigned char* out,
                          unsigned long* outLength) {
    if (outLength == nullptr) return 0;
    // The size is fixed, so the query is answered before the certificate is looked at; a result of
    // 1 here does not mean that it parses.
    if (out == nullptr) {
        *outLength = 20;
        return 1;
    }
    if (*outLength < 20) return 0;
    Certificate certificate = ParseDer(der, length);
    if (!certificate) return 0;
    ByteBuffer material;
    if (certificate->GetPublicKeyType() == 3) {
        ECPublicKey key;
        if (certificate->GetPublicKey(key) != 0) return 0;
        // Assigning a single byte replaces the contents, so the buffer starts with exactly this
        // byte before the coordinates are appended.
        material = static_cast<unsigned char>(0x04);
        material += key.GetQx();
        material += key.GetQy();
    } else {
        RSAPublicKey key;
        certificate->GetPublicKey(key);
        ByteBuffer modulus = key.GetModulus();
        // Key types other than EC all come this way, and one that yields no modulus stops here
        // instead of getting an identifier made from the prefix alone.
        if (modulus.GetLength() == 0) return 0;
        // The cast picks the single-byte assignment. A bare literal zero would match the pointer
        // overload equally well and not compile.
        material = static_cast<unsigned char>(0x00);
        material += modulus;
    }
    SYS_SHA1(material.GetData(), material.GetLength(), out);
    *outLength = 20;
    return 1;
}

// Subject "Server 1" and issuer organisation "Example CA" give "Server 1's Example CA ID": 24
// characters, so 25 bytes with the terminator. Without a subject name the label is "Example CA
// ID". The size depends on these names, so even a size query has to parse the certificate.
int32_t MakeCertificateLabel(const unsigned char* der, unsigned long length, char* out,
                             unsigned long* outLength) {
    if (outLength == nullptr) return 0;
    Certificate certificate = ParseDer(der, length);
    if (!certificate) return 0;
    std::string subject, organisation;
    certificate->GetSubjectCommonName(subject);
    certificate->GetIssuerOrganisation(organisation);
    // An issuer without an organisation is named by its common name instead.
    if (organisation.empty()) certificate->GetIssuerCommonName(organisation);
    std::string label = subject + (subject.empty() ? "" : "'s ") + organisation + " ID";
    if (out == nullptr) {
        *outLength = label.size() + 1;
        return 1;
    }
    if (*outLength < label.size() + 1) return 0;
    std::memcpy(out, label.c_str(), label.size() + 1);
    *outLength = label.size() + 1;
    return 1;
}

int32_t ParseCertificateValue(const unsigned char* der, unsigned long length, unsigned char* serial,
                              unsigned long* serialLength, unsigned char* issuer,
                              unsigned long* issuerLength, unsigned char* subject,
                              unsigned long* subjectLength) {
    Certificate certificate = ParseDer(der, length);
    if (!certificate) return 0;
    // The three arrays run in parallel: index 0 is the serial, 1 the issuer, 2 the subject. Keep
    // the same order in each when changing one.
    ByteBuffer values[3] = {certificate->GetDERSerialNumber(), certificate->GetIssuer(),
                            certificate->GetSubject()};
    unsigned char* buffers[3] = {serial, issuer, subject};
    unsigned long* lengths[3] = {serialLength, issuerLength, subjectLength};
    // The given lengths are taken as capacities, so that a small buffer is never overrun.
    for (int i = 0; i < 3; ++i) {
        if (!Fits(buffers[i], lengths[i], values[i].GetLength())) return 0;
    }
    // The second loop starts only after all three sizes have passed, so a failure writes nothing.
    for (int i = 0; i < 3; ++i)
        Put(buffers[i], lengths[i], values[i].GetData(), values[i].GetLength());
    return 1;
}

int32_t GetCertEndDate(const unsigned char* der, unsigned long length, int* year, int* month,
                       int* day, int* hour, int* minute, int* second) {
    Certificate certificate = ParseDer(der, length);
    if (!certificate) return 0;
    certificate->GetNotAfter(year, month, day, hour, minute, second);
    return 1;
}

// Returns 0 also when either certificate does not parse, so 0 does not prove that the second one
// ends later.
int32_t IsCert1LatestThanCert2(const unsigned char* der1, unsigned long length1,
                               const unsigned char* der2, unsigned long length2) {
    Certificate first = ParseDer(der1, length1);
    Certificate second = ParseDer(der2, length2);
    if (!first || !second) return 0;
    return first->EndsAfter(*second) ? 1 : 0;
}

int32_t IsValidCertificate(const unsigned char* der, unsigned long length) {
    Certificate certificate = ParseDer(der, length);
    return certificate && certificate->IsValid() ? 1 : 0;
}

// Asks whether the authority would be picked as issuer from a pool that contains nothing else.
// Comparing pointers is enough, as the pool holds that very object.
int32_t IsIssuedByCA(const unsigned char* der, unsigned long length, const unsigned char* caDer,
                     unsigned long caLength) {
    Certificate certificate = ParseDer(der, length);
    Certificate authority = ParseDer(caDer, caLength);
    if (!certificate || !authority) return 0;
    // The pool borrows the pointer; authority still owns the certificate and frees it on return.
    std::list<X509Certificate*> pool{authority.get()};
    try {
        return certificate->GetIssuerCertificate(pool) == authority.get() ? 1 : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

}  // extern "C"
