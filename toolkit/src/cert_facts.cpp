/*
 * Collects display facts about one certificate, wraps DER bytes as PEM and counts the days to an
 * expiry time. ReadCertificateFacts decodes the input once and passes the OpenSSL object to small
 * helpers, each of which turns one part into strings or seconds. The helpers copy what they need
 * and release OpenSSL's memory themselves, so the result does not depend on the decoded
 * certificate. A text that cannot be produced comes back empty.
 */
#include "toolkit/cert_facts.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "toolkit/exact_der.h"

namespace toolkit {

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// BIO_get_mem_data returns a pointer into the BIO's own memory, so the text is copied before the
// caller's BIO goes away.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The text is upper-case hex with colons, such as "AB:01". A SHA-256 digest of 32 bytes gives 64
// digits and 31 colons, 95 characters.
std::string Fingerprint(const X509* certificate, const EVP_MD* digest) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, digest, md, &length) != 1) return {};
    char* text = OPENSSL_buf2hexstr(md, length);
    if (text == nullptr) return {};
    std::string result(text);
    OPENSSL_free(text);
    return result;
}

// The separator is a number inside the flags, not a set of independent bits, so the RFC 2253 one
// has to be masked out first. Merely OR-ing in the new one would select a third style with
// semicolons.
std::string NameText(const X509_NAME* name) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    // RFC 2253 order with ", " between parts, and UTF-8 left as it is for display.
    const unsigned long flags =
        (XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB & ~XN_FLAG_SEP_MASK) | XN_FLAG_SEP_CPLUS_SPC;
    if (X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) return {};
    return BioText(bio.get());
}

// Converts whatever string type the certificate uses to UTF-8. OpenSSL allocates the result, so it
// is freed here after copying; a negative length means that nothing was allocated.
std::string StringText(const ASN1_STRING* s) {
    if (s == nullptr) return {};
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, s);
    if (length < 0) return {};
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

// The last argument asks for dotted numbers even when OpenSSL knows a name. OBJ_obj2txt returns
// the full length needed, so an identifier too long for the buffer is dropped rather than returned
// cut short.
std::string ObjectOid(const ASN1_OBJECT* object) {
    char buffer[128];
    const int length = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    return length > 0 && length < static_cast<int>(sizeof buffer) ? std::string(buffer) : "";
}

// Four bytes are IPv4 and sixteen IPv6; other lengths give an empty string, which
// ReadAlternativeNames skips. IPv6 is written in full without "::": the bytes 0D B8 form the group
// 0x0D << 8 | 0xB8, printed as DB8, and a zero group prints as 0.
std::string AddressText(const ASN1_OCTET_STRING* ip) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || ip == nullptr) return {};
    const unsigned char* p = ASN1_STRING_get0_data(ip);
    const int n = ASN1_STRING_length(ip);
    if (n == 4) {
        BIO_printf(bio.get(), "%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
    } else if (n == 16) {
        for (int i = 0; i < 16; i += 2)
            BIO_printf(bio.get(), i ? ":%X" : "%X", p[i] << 8 | p[i + 1]);
    } else {
        return {};
    }
    return BioText(bio.get());
}

void ReadAlternativeNames(X509* certificate, std::vector<AlternativeName>& out) {
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    // Null covers a certificate without this extension as well as one whose extension cannot be
    // decoded; both leave the list empty.
    if (names == nullptr) return;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        switch (name->type) {
            case GEN_EMAIL:
                out.push_back({"email", StringText(name->d.rfc822Name)});
                break;
            case GEN_DNS:
                out.push_back({"dns", StringText(name->d.dNSName)});
                break;
            case GEN_URI:
                out.push_back({"uri", StringText(name->d.uniformResourceIdentifier)});
                break;
            case GEN_IPADD: {
                std::string text = AddressText(name->d.iPAddress);
                if (!text.empty()) out.push_back({"ip", text});
                break;
            }
            case GEN_OTHERNAME: {
                const OTHERNAME* other = name->d.otherName;
                // The value is a union, so its type must be checked before utf8string is read.
                // Other kinds of otherName are skipped.
                if (OBJ_obj2nid(other->type_id) == NID_ms_upn && other->value != nullptr &&
                    other->value->type == V_ASN1_UTF8STRING) {
                    out.push_back({"upn", StringText(other->value->value.utf8string)});
                }
                break;
            }
            default:
                break;
        }
    }
    GENERAL_NAMES_free(names);
}

void ReadExtendedKeyUsages(X509* certificate, std::vector<ExtendedKeyUsage>& out) {
    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr));
    if (usages == nullptr) return;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
        const ASN1_OBJECT* object = sk_ASN1_OBJECT_value(usages, i);
        const int nid = OBJ_obj2nid(object);
        // A purpose unknown to OpenSSL gets an empty short name, but is still listed by its dotted
        // identifier.
        const char* shortName = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
        out.push_back({shortName ? shortName : "", ObjectOid(object)});
    }
    // Frees the list and its objects; the strings stored in out are copies.
    sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
}

bool Seconds(const ASN1_TIME* time, std::int64_t* out) {
    struct tm parts {};
    // The null test matters because ASN1_TIME_to_tm takes a null time to mean the current time.
    // timegm then reads the parts as UTC, so the local time zone has no effect.
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return false;
    *out = static_cast<std::int64_t>(timegm(&parts));
    return true;
}

}  // namespace

// Everything is gathered in a local object and moved out at the end, so *facts is unchanged after
// a failure. Unreadable dates fail the call, whereas an empty name or fingerprint does not.
bool ReadCertificateFacts(const unsigned char* der, std::size_t length, CertificateFacts* facts) {
    if (der == nullptr || facts == nullptr || length == 0 || length > 0x7fffffff) return false;
    std::unique_ptr<X509, X509Free> certificate(DecodeExactDer(der, length));
    if (!certificate) return false;

    CertificateFacts read;
    read.sha256Fingerprint = Fingerprint(certificate.get(), EVP_sha256());
    read.sha1Fingerprint = Fingerprint(certificate.get(), EVP_sha1());
    read.subjectName = NameText(X509_get_subject_name(certificate.get()));
    read.issuerName = NameText(X509_get_issuer_name(certificate.get()));
    ReadAlternativeNames(certificate.get(), read.alternativeNames);
    ReadExtendedKeyUsages(certificate.get(), read.extendedKeyUsages);
    if (!Seconds(X509_get0_notBefore(certificate.get()), &read.notBefore) ||
        !Seconds(X509_get0_notAfter(certificate.get()), &read.notAfter)) {
        return false;
    }
    *facts = std::move(read);
    return true;
}

namespace {

// Encodes the bytes without decoding them, so the caller answers for their matching the label. The
// length limit keeps the cast to long from overflowing where long has 32 bits.
std::string PemBlock(const char* name, const unsigned char* der, std::size_t length) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || der == nullptr || length == 0 || length > 0x7fffffff) return {};
    if (PEM_write_bio(bio.get(), name, "", der, static_cast<long>(length)) <= 0) return {};
    return BioText(bio.get());
}

}  // namespace

std::string CertificatePem(const unsigned char* der, std::size_t length) {
    return PemBlock(PEM_STRING_X509, der, length);
}

// The label PUBLIC KEY stands for a SubjectPublicKeyInfo structure, so pass that and not a bare
// modulus or point.
std::string PublicKeyPem(const unsigned char* der, std::size_t length) {
    return PemBlock(PEM_STRING_PUBLIC, der, length);
}

// Rounds away from zero once the time has passed, so 0 always means less than a day left and never
// expired. 86399 seconds left give 0 and 86400 give 1; one second past gives -(86400 / 86400) =
// -1, and 86401 past give -2.
std::int64_t DaysUntil(std::int64_t notAfter, std::int64_t now) {
    const std::int64_t seconds = notAfter - now;
    constexpr std::int64_t kDay = 86400;
    return seconds >= 0 ? seconds / kDay : -((-seconds + kDay - 1) / kDay);
}

}  // namespace toolkit
