/*
 * Runs the C-style certificate functions over DER fixtures and compares the records, strings and
 * lengths they give back. The first tests fill a CERT_DETAILS record through one helper and check
 * its key, usage, date, name and root fields. The later ones call the smaller functions directly,
 * often first with null buffers to learn the sizes and then with real ones. Throughout, 1 means
 * success and 0 refusal, and several cases check that a refusal leaves the caller's memory alone.
 */
#include "toolkit/cert_details.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fixtures.h"
#include "toolkit/x509_certificate.h"

namespace {

// Parses a fixture into a fresh record that starts zeroed, which is why later checks can expect
// zero bytes after the written data. rootCA is set before the call so that a test can tell a flag
// that was written from one left alone. A failed parse is recorded against the fixture's name, but
// the record is still returned.
std::unique_ptr<CERT_DETAILS> Details(const std::string& name, uint8_t rootCA = 0) {
    std::vector<unsigned char> der = ReadFixture(name + ".der");
    auto details = std::make_unique<CERT_DETAILS>();
    details->rootCA = rootCA;
    EXPECT_EQ(GetCertificateDetails(der.data(), der.size(), details.get()), 1) << name;
    return details;
}

// The usage text lists the key usage bits from the highest to the lowest, so Digital Signature,
// bit 0, comes last. usageClass adds 1 for key encipherment and 2 for signing: ku-sign-keyenc
// gives 1 + 2 = 3. root-ca gets 2 from its certificate and CRL signing bits alone. The
// decipher-only bit adds neither text nor class.
TEST(CertificateDetails, KeyAndUsageSummaries) {
    struct Case {
        const char* file;
        const char* key;
        int bits;
        const char* usage;
        uint32_t usageClass;
        uint8_t nonRepudiation;
    } cases[] = {
        {"rsa2048", "RSA (2048 Bits)", 2048, "Key Encipherment, Digital Signature", 3, 0},
        {"p256", "ECC (256 Bits)", 256, "Digital Signature", 2, 0},
        {"p521", "ECC (521 Bits)", 521, "Digital Signature", 2, 0},
        {"dsa", "Unknown (0 Bits)", 0, "Digital Signature", 2, 0},
        {"b233", "ECC (233 Bits)", 233, "Digital Signature", 2, 0},
        {"ku-sign-nonrep", "RSA (2048 Bits)", 2048, "NonRepudiation, Digital Signature", 2, 1},
        {"ku-keyenc", "RSA (2048 Bits)", 2048, "Key Encipherment", 1, 0},
        {"ku-sign-keyenc", "RSA (2048 Bits)", 2048, "Key Encipherment, Digital Signature", 3, 0},
        {"ku-none", "RSA (2048 Bits)", 2048, "", 0, 0},
        {"ku-decipher-only", "RSA (2048 Bits)", 2048, "", 0, 0},
        {"root-ca", "RSA (2048 Bits)", 2048, "CRL Sign, Key Cert Sign", 2, 0},
        {"ku-all", "RSA (2048 Bits)", 2048,
         "Encipher Only, CRL Sign, Key Cert Sign, Key Agreement, Data Encipherment, "
         "Key Encipherment, NonRepudiation, Digital Signature",
         3, 1},
    };
    for (const Case& c : cases) {
        auto details = Details(c.file);
        EXPECT_STREQ(details->keyDescription, c.key) << c.file;
        EXPECT_EQ(details->keyBits, c.bits) << c.file;
        EXPECT_STREQ(details->usageDescription, c.usage) << c.file;
        EXPECT_EQ(details->usageClass, c.usageClass) << c.file;
        EXPECT_EQ(details->nonRepudiation, c.nonRepudiation) << c.file;
        // The expected type follows from the first letter of the description: "RSA" is 1, "ECC" is
        // 3, and "Unknown" is 0.
        const int type = c.key[0] == 'R' ? 1 : c.key[0] == 'E' ? 3 : 0;
        EXPECT_EQ(details->keyType, type) << c.file;
    }
}

// The expected coordinates come from the certificate parser, so the record is compared with a
// second route to the same key. For P-256, x fills bytes 0 to 31 and y bytes 32 to 63, with no
// prefix before them; byte 64 is the first one left at zero.
TEST(CertificateDetails, KeyValueHoldsModulusOrCoordinates) {
    std::vector<unsigned char> der = ReadFixture("p256.der");
    ByteBuffer bytes;
    bytes.SetData(der.data(), der.size());
    std::unique_ptr<X509Certificate> certificate(X509CertificateParser().Parse(bytes));
    ECPublicKey key;
    ASSERT_EQ(certificate->GetPublicKey(key), 0);
    auto details = Details("p256");
    EXPECT_EQ(std::memcmp(details->keyValue, key.GetQx().GetData(), 32), 0);
    EXPECT_EQ(std::memcmp(details->keyValue + 32, key.GetQy().GetData(), 32), 0);
    EXPECT_EQ(details->keyValue[64], 0);

    auto rsa = Details("rsa2048");
    EXPECT_NE(rsa->keyValue[0], 0);  // minimal modulus: no leading zero
    // 2048 bits take 256 bytes, so index 256 is the first byte after the modulus.
    EXPECT_EQ(rsa->keyValue[256], 0);
    auto dsa = Details("dsa");
    // A key type that is reported as unknown leaves the key value empty, though the call itself
    // succeeds.
    EXPECT_EQ(dsa->keyValue[0], 0);
}

TEST(CertificateDetails, DatesNamesVersionAndSerial) {
    auto rsa = Details("rsa2048");
    EXPECT_STREQ(rsa->validFrom, "5 March 2021");
    EXPECT_STREQ(rsa->validTo, "5 March 2041");
    EXPECT_STREQ(rsa->version, "V3");
    EXPECT_STREQ(rsa->subjectName, "RSA 2048 Test");
    EXPECT_STREQ(rsa->issuerName, "RSA 2048 Test");
    EXPECT_STREQ(rsa->email, "rsa@example.org");

    // UTCTime carries two-digit years: 50 to 99 mean 1950 to 1999 and 00 to 49 mean 2000 to 2049.
    // These two dates sit on either side of that split.
    auto years = Details("utctime-49-50");
    EXPECT_STREQ(years->validFrom, "1 January 1950");
    EXPECT_STREQ(years->validTo, "31 December 2049");
    // The same dates in a form other languages can be written from.
    EXPECT_STREQ(rsa->validFromDate, "2021-03-05");
    EXPECT_STREQ(rsa->validToDate, "2041-03-05");
    EXPECT_STREQ(years->validFromDate, "1950-01-01");
    EXPECT_STREQ(years->validToDate, "2049-12-31");

    EXPECT_STREQ(Details("v1")->version, "V1/V2");

    auto serial = Details("serial20");
    EXPECT_EQ(serial->serialNumberLength, 20);
    // The first byte is below 0x80, so the DER integer needs no leading zero and all 20 bytes
    // belong to the number.
    const unsigned char expected[] = {0x7A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                      0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13};
    EXPECT_EQ(std::memcmp(serial->serialNumber, expected, 20), 0);
    EXPECT_EQ(serial->serialNumber[20], 0);

    auto email = Details("email-only");
    // The subject name falls back to the e-mail address here, so both fields hold the same text.
    EXPECT_STREQ(email->subjectName, "alice@example.org");
    EXPECT_STREQ(email->email, "alice@example.org");
    EXPECT_STREQ(email->issuerName, "Velanto Test Root CA");
    // No address in the subject: the first of the alternative names.
    EXPECT_STREQ(Details("san-eku")->email, "names@example.org");
    EXPECT_STREQ(Details("two-cn")->email, "");

    // With two common names in the subject, the later one is reported.
    EXPECT_STREQ(Details("two-cn")->subjectName, "Second Name");
}

// Three outcomes are told apart: 1 for a self-signed authority, 0 for a self-signed certificate
// that is no authority, and no write at all otherwise. The starting value 9 is neither 0 nor 1, so
// finding it again proves the field was not touched. Callers must therefore set rootCA themselves
// before the call.
TEST(CertificateDetails, RootFlagOnlyForSelfSignedAuthorities) {
    EXPECT_EQ(Details("root-ca")->rootCA, 1);
    EXPECT_EQ(Details("selfsigned-sign", 9)->rootCA, 0);
    EXPECT_EQ(Details("intermediate-ca", 9)->rootCA, 9);  // issued: left as it was
    EXPECT_EQ(Details("fake-self", 9)->rootCA, 9);        // signature does not verify
}

// IsAuthority asks less than the root flag above: an issued intermediate counts, and no signature
// is checked.
TEST(CertificateDetails, IntermediatesAreAuthoritiesAsRootsAre) {
    for (const auto& [name, authority] : std::vector<std::pair<std::string, bool>>{
             {"root-ca", true},
             {"intermediate-ca", true},
             {"fake-self", true},  // what it claims; its signature is the path's matter
             {"leaf", false},
             {"selfsigned-sign", false},
             {"v1", false}}) {
        std::vector<unsigned char> der = ReadFixture(name + ".der");
        ByteBuffer bytes;
        bytes.SetData(der.data(), der.size());
        std::unique_ptr<X509Certificate> certificate(X509CertificateParser().Parse(bytes));
        // Parse hands back null on failure, so this has to stop the test before the pointer is
        // used.
        ASSERT_TRUE(certificate) << name;
        EXPECT_EQ(certificate->IsAuthority(), authority) << name;
    }
}

TEST(CertificateDetails, BadInputLeavesRecordUntouched) {
    auto details = std::make_unique<CERT_DETAILS>();
    // A non-zero pattern makes every stray write visible, even one that only stores zeros.
    std::memset(details.get(), 0x5A, sizeof(CERT_DETAILS));
    std::vector<unsigned char> der = ReadFixture("rsa2048.der");
    // Half the bytes end well before the length that the outer DER header announces.
    EXPECT_EQ(GetCertificateDetails(der.data(), der.size() / 2, details.get()), 0);
    EXPECT_EQ(GetCertificateDetails(nullptr, 10, details.get()), 0);
    EXPECT_EQ(GetCertificateDetails(der.data(), der.size(), nullptr), 0);
    std::vector<unsigned char> pem = ReadFixture("rsa2048.pem");
    // Only DER is accepted; the same certificate as PEM text is refused.
    EXPECT_EQ(GetCertificateDetails(pem.data(), pem.size(), details.get()), 0);
    auto untouched = std::make_unique<CERT_DETAILS>();
    std::memset(untouched.get(), 0x5A, sizeof(CERT_DETAILS));
    // Both records were filled by memset, so padding bytes match too and the whole structure can
    // be compared at once.
    EXPECT_EQ(std::memcmp(details.get(), untouched.get(), sizeof(CERT_DETAILS)), 0);
}

TEST(CertificateSummaries, LabelNameAndIssuer) {
    std::vector<unsigned char> leaf = ReadFixture("leaf.der");
    std::vector<unsigned char> intermediate = ReadFixture("intermediate-ca.der");
    std::vector<unsigned char> root = ReadFixture("root-ca.der");

    unsigned long length = 0;
    // A null buffer asks only for the size. The text has 27 characters, so the length comes back
    // as 28 with the terminator.
    ASSERT_EQ(MakeCertificateLabel(leaf.data(), leaf.size(), nullptr, &length), 1);
    std::string expected = "Leaf User's Velanto Test ID";
    EXPECT_EQ(length, expected.size() + 1);
    std::vector<char> label(length);
    EXPECT_EQ(MakeCertificateLabel(leaf.data(), leaf.size(), label.data(), &length), 1);
    EXPECT_EQ(std::string(label.data()), expected);
    length = 5;
    // A label that does not fit is refused rather than cut short, unlike the common name below.
    EXPECT_EQ(MakeCertificateLabel(leaf.data(), leaf.size(), label.data(), &length), 0);

    char name[5] = {'x', 'x', 'x', 'x', 'x'};
    // The size 4 includes the terminator, so "Leaf User" is cut to three letters and a zero, and
    // the call still succeeds. The fifth byte lies outside the stated size and must keep its 'x'.
    EXPECT_EQ(GetCertCommonName(leaf.data(), leaf.size(), name, 4), 1);
    EXPECT_STREQ(name, "Lea");
    EXPECT_EQ(name[4], 'x');

    EXPECT_EQ(IsIssuedByCA(leaf.data(), leaf.size(), intermediate.data(), intermediate.size()), 1);
    // Only the direct issuer counts: the root is two steps above the leaf. A root is not reported
    // as issued by itself either.
    EXPECT_EQ(IsIssuedByCA(leaf.data(), leaf.size(), root.data(), root.size()), 0);
    EXPECT_EQ(IsIssuedByCA(root.data(), root.size(), root.data(), root.size()), 0);

    // In the first key usage byte, certificate signing is 0x04 and CRL signing is 0x02, which
    // together make 0x06.
    EXPECT_EQ(GetCertUsage(root.data(), root.size()), 0x06u);
    EXPECT_EQ(GetCertPublicKeyType(leaf.data(), leaf.size()), 3);
    EXPECT_EQ(IsValidCertificate(leaf.data(), leaf.size()), 1);
    std::vector<unsigned char> later = ReadFixture("generalized-time.der");
    EXPECT_EQ(IsCert1LatestThanCert2(later.data(), later.size(), leaf.data(), leaf.size()), 1);
    EXPECT_EQ(IsCert1LatestThanCert2(leaf.data(), leaf.size(), later.data(), later.size()), 0);
    int date[6];
    EXPECT_EQ(GetCertEndDate(later.data(), later.size(), &date[0], &date[1], &date[2], &date[3],
                             &date[4], &date[5]),
              1);
    // 2051 is past the last year UTCTime can express, so this end date has to be read from a
    // GeneralizedTime.
    EXPECT_EQ(date[0], 2051);
    EXPECT_STREQ(MonthInText(13), "");
    EXPECT_STREQ(MonthInText(12), "December");
}

// For each function, one buffer is declared a single byte too small while the others are large
// enough, so the refusal can only come from that one. The lengths are both input and output:
// capacity going in, size needed or written coming out.
TEST(CertificateSummaries, KeyBuffersAreNeverOverrun) {
    std::vector<unsigned char> rsa = ReadFixture("rsa2048.der");
    unsigned long modulusLength = 0, exponentLength = 0;
    ASSERT_EQ(ParseCertificateKey(rsa.data(), rsa.size(), nullptr, &modulusLength, nullptr,
                                  &exponentLength),
              1);
    EXPECT_EQ(modulusLength, 256u);
    EXPECT_EQ(exponentLength, 3u);
    unsigned char modulus[256], exponent[3];
    unsigned long small = 255;
    EXPECT_EQ(
        ParseCertificateKey(rsa.data(), rsa.size(), modulus, &small, exponent, &exponentLength), 0);
    // The refused call leaves the stated capacity as it was and does not replace it with the
    // needed 256.
    EXPECT_EQ(small, 255u);
    EXPECT_EQ(ParseCertificateKey(rsa.data(), rsa.size(), modulus, &modulusLength, exponent,
                                  &exponentLength),
              1);

    std::vector<unsigned char> ec = ReadFixture("p256.der");
    char curve[32];
    unsigned char x[32], y[32];
    unsigned long curveLength = sizeof(curve), xLength = 32, yLength = 31;
    EXPECT_EQ(
        ParseCertificateECKey(ec.data(), ec.size(), curve, &curveLength, x, &xLength, y, &yLength),
        0);
    // Only the y length is corrected; the curve and x lengths are used again as the refused call
    // left them, and must still be large enough.
    yLength = 32;
    ASSERT_EQ(
        ParseCertificateECKey(ec.data(), ec.size(), curve, &curveLength, x, &xLength, y, &yLength),
        1);
    EXPECT_STREQ(curve, "1 2 840 10045 3 1 7");
    // The dotted identifier is written with spaces, 19 characters, plus the terminator.
    EXPECT_EQ(curveLength, 20u);

    unsigned long idLength = 0;
    unsigned char id[20];
    EXPECT_EQ(MakeCertificateID(ec.data(), ec.size(), nullptr, &idLength), 1);
    EXPECT_EQ(idLength, 20u);
    idLength = 19;
    EXPECT_EQ(MakeCertificateID(ec.data(), ec.size(), id, &idLength), 0);
    idLength = 20;
    EXPECT_EQ(MakeCertificateID(ec.data(), ec.size(), id, &idLength), 1);
    std::vector<unsigned char> dsa = ReadFixture("dsa.der");
    // idLength is still 20, which was enough for the EC certificate, so the refusal is due to the
    // DSA key.
    EXPECT_EQ(MakeCertificateID(dsa.data(), dsa.size(), id, &idLength), 0);

    unsigned long serialLength = 0, issuerLength = 0, subjectLength = 0;
    ASSERT_EQ(ParseCertificateValue(rsa.data(), rsa.size(), nullptr, &serialLength, nullptr,
                                    &issuerLength, nullptr, &subjectLength),
              1);
    std::vector<unsigned char> serial(serialLength), issuer(issuerLength), subject(subjectLength);
    unsigned long tooSmall = subjectLength - 1;
    EXPECT_EQ(ParseCertificateValue(rsa.data(), rsa.size(), serial.data(), &serialLength,
                                    issuer.data(), &issuerLength, subject.data(), &tooSmall),
              0);
    EXPECT_EQ(ParseCertificateValue(rsa.data(), rsa.size(), serial.data(), &serialLength,
                                    issuer.data(), &issuerLength, subject.data(), &subjectLength),
              1);
    // The values keep their DER headers: 0x02 is the INTEGER tag of the serial number and 0x30 the
    // SEQUENCE tag of the subject name.
    EXPECT_EQ(serial[0], 0x02);
    EXPECT_EQ(subject[0], 0x30);
}

}  // namespace
