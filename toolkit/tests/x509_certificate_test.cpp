/*
 * Checks X509Certificate from parsing to chain validation against DER fixtures. Load turns a
 * fixture into an owned certificate, and the first tests read single certificates: strict DER, key
 * usage, times, names, serial numbers, keys and extensions. The CertificateChain tests then share
 * a set of loaded certificates and pass raw pointers to them as the pool in which issuers are
 * looked up. Chains are compared through their common names, root first.
 */
#include "toolkit/x509_certificate.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "fixtures.h"

namespace {

std::unique_ptr<X509Certificate> Load(const std::string& name) {
    std::vector<unsigned char> der = ReadFixture(name + ".der");
    // EXPECT and not ASSERT, since ASSERT needs a function returning void. A failed parse comes
    // back as a null pointer, which callers must check before use.
    EXPECT_FALSE(der.empty()) << name;
    ByteBuffer bytes;
    bytes.SetData(der.data(), der.size());
    return std::unique_ptr<X509Certificate>(X509CertificateParser().Parse(bytes));
}

std::string CommonName(X509Certificate* certificate) {
    std::string name;
    certificate->GetSubjectCommonName(name);
    return name;
}

// Comparing names and not pointers lets a certificate parsed twice count as the same one.
std::vector<std::string> Names(const std::list<X509Certificate*>& chain) {
    std::vector<std::string> names;
    for (X509Certificate* member : chain) names.push_back(CommonName(member));
    return names;
}

TEST(X509Certificate, ParseAcceptsDerOnly) {
    auto certificate = Load("rsa2048");
    ASSERT_TRUE(certificate);
    EXPECT_TRUE(certificate->IsDEREncoded());

    std::vector<unsigned char> pem = ReadFixture("rsa2048.pem");
    ByteBuffer bytes;
    bytes.SetData(pem.data(), pem.size());
    EXPECT_EQ(X509CertificateParser().Parse(bytes), nullptr);
    // A SEQUENCE that announces three bytes of content but has two: truncated input.
    bytes.SetData(reinterpret_cast<const unsigned char*>("\x30\x03\x02\x01"), 4);
    EXPECT_EQ(X509CertificateParser().Parse(bytes), nullptr);
    ByteBuffer empty;
    EXPECT_EQ(X509CertificateParser().Parse(empty), nullptr);
}

// What OpenSSL's own decoder lets through but DER does not allow: the certificate is unreadable.
TEST(X509Certificate, ParseRefusesWhatIsNotExactlyDer) {
    const std::vector<unsigned char> der = ReadFixture("rsa2048.der");
    ASSERT_GT(der.size(), 4u);
    // With 0x82 the length takes the next two bytes, so the header is four bytes long. The
    // variants below rely on this when they copy the content from der.begin() + 4.
    ASSERT_EQ(der[1], 0x82);  // a two-byte length
    std::vector<unsigned char> trailing = der;
    trailing.push_back(0x00);
    // The outer SEQUENCE with an indefinite length, closed by end-of-contents.
    std::vector<unsigned char> indefinite = {0x30, 0x80};
    // The content is unchanged; only the header and the closing zeros differ, so a refusal can
    // only be about the length form.
    indefinite.insert(indefinite.end(), der.begin() + 4, der.end());
    indefinite.insert(indefinite.end(), {0x00, 0x00});
    // The same length in a longer form than needed.
    std::vector<unsigned char> longForm = {0x30, 0x83, 0x00, der[2], der[3]};
    // 0x83 announces three length bytes, the first of them zero: the value is the same, but DER
    // demands the shortest form.
    longForm.insert(longForm.end(), der.begin() + 4, der.end());
    for (const auto& [what, bytes] : {std::pair{"trailing byte", trailing},
                                      {"indefinite length", indefinite},
                                      {"long-form length", longForm}}) {
        ByteBuffer buffer;
        buffer.SetData(bytes.data(), bytes.size());
        // The unique_ptr frees the certificate should one be accepted after all.
        EXPECT_EQ(std::unique_ptr<X509Certificate>(X509CertificateParser().Parse(buffer)), nullptr)
            << what;
    }
}

TEST(X509Certificate, KeyUsageBits) {
    // Usage is the first byte of the key usage bits: 0xC0 is digital signature (0x80) with
    // non-repudiation (0x40), 0xA0 is digital signature with key encipherment (0x20), and 0x06 is
    // certificate and CRL signing. Decipher-only is the ninth bit, outside that byte, and so reads
    // as 0. An identity needs exactly 0xC0 here: 0xFF contains both bits and is still refused.
    struct Case {
        const char* file;
        unsigned long usage;
        bool identity;
    } cases[] = {
        {"ku-sign-nonrep", 0xC0, true}, {"ku-decipher-only", 0, false},
        {"ku-none", 0, false},          {"ku-all", 0xFF, false},
        {"root-ca", 0x06, false},       {"ku-sign-keyenc", 0xA0, false},
    };
    for (const Case& c : cases) {
        auto certificate = Load(c.file);
        ASSERT_TRUE(certificate) << c.file;
        EXPECT_EQ(certificate->GetCertificateUsage(), c.usage) << c.file;
        EXPECT_EQ(certificate->IsIdentity(), c.identity) << c.file;
        EXPECT_EQ(certificate->IsSignOnly(), c.identity) << c.file;
    }
}

TEST(X509Certificate, ExtendedKeyUsageMapsOnlyWhenAsked) {
    struct Case {
        const char* file;
        unsigned long mapped;
    } cases[] = {{"eku-server", 0xA0}, {"eku-ocsp-email", 0x82}, {"ku-none", 0}};
    for (const Case& c : cases) {
        auto certificate = Load(c.file);
        EXPECT_EQ(certificate->GetCertificateUsage(), 0u) << c.file;
        certificate->SetCheckExtendedKeyUsage(true);
        EXPECT_EQ(certificate->GetCertificateUsage(), 0u) << c.file;  // until the next SetX509
        // The usage is worked out when the X509 is set, so the flag takes effect only now. A
        // duplicate is passed, so the object coming in is not the one being replaced.
        certificate->SetX509(X509_dup(certificate->GetX509()));
        EXPECT_EQ(certificate->GetCertificateUsage(), c.mapped) << c.file;
    }
    auto server = Load("eku-server");
    // -1 asks whether the certificate has any extended key usage at all; an NID asks for that one
    // purpose.
    EXPECT_TRUE(server->IsExtentionExtendedKeyUsageExists(-1));
    EXPECT_TRUE(server->IsExtentionExtendedKeyUsageExists(NID_server_auth));
    EXPECT_FALSE(server->IsExtentionExtendedKeyUsageExists(NID_code_sign));
    EXPECT_FALSE(Load("ku-none")->IsExtentionExtendedKeyUsageExists(-1));
}

TEST(X509Certificate, ParseTimeCases) {
    // Two-digit years turn at 50: 49 is 2049 and 50 is 1950. Missing seconds count as 0, fractions
    // are dropped, and an offset is accepted but not applied, so 12:00+0130 stays 12:00. A month
    // of 13 or 00, a letter among the digits, missing minutes or another string type make all six
    // fields 0.
    struct Case {
        int type;
        const char* text;
        int expected[6];
    } cases[] = {
        {V_ASN1_UTCTIME, "491231235959Z", {2049, 12, 31, 23, 59, 59}},
        {V_ASN1_UTCTIME, "500101000000Z", {1950, 1, 1, 0, 0, 0}},
        {V_ASN1_UTCTIME, "2103051200Z", {2021, 3, 5, 12, 0, 0}},
        {V_ASN1_UTCTIME, "211305120000Z", {0, 0, 0, 0, 0, 0}},
        {V_ASN1_UTCTIME, "210005120000Z", {0, 0, 0, 0, 0, 0}},
        {V_ASN1_UTCTIME, "2103051200+0130", {2021, 3, 5, 12, 0, 0}},
        {V_ASN1_UTCTIME, "210305120030-0500", {2021, 3, 5, 12, 0, 30}},
        {V_ASN1_UTCTIME, "21030512", {0, 0, 0, 0, 0, 0}},
        {V_ASN1_UTCTIME, "21O3051200Z", {0, 0, 0, 0, 0, 0}},
        {V_ASN1_GENERALIZEDTIME, "20510305120059Z", {2051, 3, 5, 12, 0, 59}},
        {V_ASN1_GENERALIZEDTIME, "19490305120000.5Z", {1949, 3, 5, 12, 0, 0}},
        {V_ASN1_GENERALIZEDTIME, "2051030512", {0, 0, 0, 0, 0, 0}},
        {V_ASN1_OCTET_STRING, "210305120000Z", {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        ASN1_STRING* time = ASN1_STRING_type_new(c.type);
        // Sets the bytes without checking them as a time, so malformed texts reach ParseTime. A
        // length of -1 means up to the NUL.
        ASN1_STRING_set(time, c.text, -1);
        // Preset to -1 to show that a refused time writes zeros and does not leave the fields
        // untouched.
        int out[6] = {-1, -1, -1, -1, -1, -1};
        X509Certificate::ParseTime(time, &out[0], &out[1], &out[2], &out[3], &out[4], &out[5]);
        EXPECT_EQ(std::vector<int>(out, out + 6), std::vector<int>(c.expected, c.expected + 6))
            << c.text;
        ASN1_STRING_free(time);
    }
}

TEST(X509Certificate, NamesPickTheRightEntry) {
    auto twoNames = Load("two-cn");
    std::string text;
    twoNames->GetSubjectCommonName(text);
    // The subject and issuer getters do not pick the same entry when a name has several.
    EXPECT_EQ(text, "Second Name");
    twoNames->GetIssuerCommonName(text);
    EXPECT_EQ(text, "First Name");

    auto emailOnly = Load("email-only");
    emailOnly->GetSubjectCommonName(text);
    // An email address is given where a common name was asked for.
    EXPECT_EQ(text, "alice@example.org");
    emailOnly->GetSubjectOrganisation(text);
    EXPECT_EQ(text, "Velanto Test");
    emailOnly->GetIssuerCountry(text);
    EXPECT_EQ(text, "FR");
    // A marker that tells a cleared string from one left alone.
    text = "kept";
    emailOnly->GetSubjectCountry(text);  // no such entry: empty
    EXPECT_EQ(text, "");

    // With no X509 set at all, the getters leave the caller's string as it was, unlike the missing
    // entry above, which empties it.
    X509Certificate none;
    text = "kept";
    none.GetSubjectCommonName(text);
    none.GetIssuerCommonName(text);
    none.GetValidityBegin(text);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(none.GetSerialNumber().GetLength(), 0u);
    EXPECT_EQ(none.GetPublicKeyType(), 0);
}

TEST(X509Certificate, SerialVersionAndValidity) {
    auto serial = Load("serial20");
    ByteBuffer raw = serial->GetSerialNumber();
    ASSERT_EQ(raw.GetLength(), 20u);
    EXPECT_EQ(raw.GetAt(0), 0x7A);
    ByteBuffer der = serial->GetDERSerialNumber();
    // Tag 0x02, length 20, then the 20 bytes. The first byte, 0x7A, has its top bit clear, so no
    // zero is needed in front to keep the number positive.
    ASSERT_EQ(der.GetLength(), 22u);
    EXPECT_EQ(der.GetAt(0), 0x02);
    EXPECT_EQ(der.GetAt(1), 20);
    // Versions count from zero as in the encoding: 2 means v3, and 0 means v1.
    EXPECT_EQ(serial->GetVersion(), 2);
    EXPECT_EQ(Load("v1")->GetVersion(), 0);

    auto rsa = Load("rsa2048");
    std::string begin, end;
    rsa->GetValidityBegin(begin);
    rsa->GetValidityEnd(end);
    // A day below ten is padded with a blank, hence the two spaces.
    EXPECT_EQ(begin, "Mar  5 12:00:00 2021 GMT");
    EXPECT_EQ(end, "Mar  5 12:00:00 2041 GMT");
    // Compared with the current time, so this holds only between the two dates above.
    EXPECT_TRUE(rsa->IsValid());
    EXPECT_TRUE(Load("generalized-time")->EndsAfter(*rsa));
    // Strictly later: a certificate does not end after itself.
    EXPECT_FALSE(rsa->EndsAfter(*rsa));

    char small[6];
    X509Certificate::Asn1TimeToString(nullptr, small, sizeof(small));
    // Six bytes hold five characters and the NUL, so the text for an invalid time is cut to fit.
    EXPECT_STREQ(small, "[inva");
}

TEST(X509Certificate, PublicKeys) {
    auto p256 = Load("p256");
    // The types seen here are 1 for RSA, 2 for DSA and 3 for EC, with 0 when there is no
    // certificate.
    EXPECT_EQ(p256->GetPublicKeyType(), 3);
    ECPublicKey ec;
    // 0 means success; the RSA certificate below gives 1, as it has no EC key to hand out.
    ASSERT_EQ(p256->GetPublicKey(ec), 0);
    // The curve is named by its object identifier, with blanks in place of dots.
    EXPECT_EQ(ec.GetCurveName(), "1 2 840 10045 3 1 7");
    EXPECT_EQ(ec.GetQx().GetLength(), 32u);
    EXPECT_EQ(ec.GetQy().GetLength(), 32u);

    ECPublicKey big;
    ASSERT_EQ(Load("p521")->GetPublicKey(big), 0);
    // 521 bits need 66 bytes, as 65 hold only 520.
    EXPECT_EQ(big.GetQx().GetLength(), 66u);
    EXPECT_EQ(big.GetQy().GetLength(), 66u);
    EXPECT_EQ(big.GetCurveName(), "1 3 132 0 35");

    auto rsa = Load("rsa2048");
    EXPECT_EQ(rsa->GetPublicKeyType(), 1);
    ECPublicKey untouched;
    EXPECT_EQ(rsa->GetPublicKey(untouched), 1);
    RSAPublicKey key;
    rsa->GetPublicKey(key);
    // 2048 bits are exactly 256 bytes: the zero that DER puts before a number with its top bit set
    // is not included.
    EXPECT_EQ(key.GetModulus().GetLength(), 256u);
    EXPECT_TRUE(
        key.GetPublicExponent().Equals(reinterpret_cast<const unsigned char*>("\x01\x00\x01"), 3));

    EXPECT_EQ(Load("dsa")->GetPublicKeyType(), 2);
    RSAPublicKey none;
    Load("p256")->GetPublicKey(none);
    // Asking an EC certificate for an RSA key leaves the key object without data.
    EXPECT_EQ(none.GetModulus().GetData(), nullptr);
}

TEST(X509Certificate, ExtensionsDescribeThemselves) {
    auto root = Load("root-ca");
    std::string data, name, shortName;
    // Without the count, the test would pass if neither extension turned up in the loop.
    int found = 0;
    for (const X509Extension& extension : root->GetExtensions()) {
        extension.GetShortName(shortName);
        extension.GetData(data);
        if (shortName == "basicConstraints") {
            ++found;
            EXPECT_TRUE(extension.IsCritical());
            EXPECT_EQ(data, "CA: Yes, Pathlen: 0");
        } else if (shortName == "keyUsage") {
            ++found;
            extension.GetName(name);
            EXPECT_EQ(name, "X509v3 Key Usage ( 2.5.29.15 )");
            // Key usage is shown as its raw encoding: a BIT STRING (03) of two bytes, one unused
            // bit, then 06, the value KeyUsageBits expects for this certificate.
            EXPECT_EQ(data, "Unknown data: 03 02 01 06 ");
        }
    }
    EXPECT_EQ(found, 2);
    EXPECT_EQ(root->GetExtensions().size(), 3u);
}

// The order in SetUp fixes the indexes the tests use: 0 root, 1 intermediate, 2 leaf, 3 and 4 the
// mutual pair, 5 fake-self, 6 p256. The pools and chains hold plain pointers into owned_, so a
// certificate must stay there as long as they are used.
class CertificateChain : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name :
             {"root-ca", "intermediate-ca", "leaf", "mutual-a", "mutual-b", "fake-self", "p256"}) {
            owned_.push_back(Load(name));
        }
    }
    X509Certificate* Get(int index) { return owned_[index].get(); }
    std::vector<std::unique_ptr<X509Certificate>> owned_;
};

TEST_F(CertificateChain, BuildsRootFirstFromAnyPoolOrder) {
    std::vector<X509Certificate*> members{Get(0), Get(1), Get(2)};
    // next_permutation stops at the last sorted order, so starting from the first one covers all
    // six.
    std::sort(members.begin(), members.end());
    do {
        std::list<X509Certificate*> pool(members.begin(), members.end()), chain;
        bool complete = false;
        Get(2)->GetCertificateChain(chain, complete, pool);
        EXPECT_EQ(Names(chain),
                  (std::vector<std::string>{"Velanto Test Root CA", "Velanto Test Intermediate CA",
                                            "Leaf User"}));
        EXPECT_TRUE(complete);
    } while (std::next_permutation(members.begin(), members.end()));

    std::list<X509Certificate*> noRoot{Get(2), Get(1)}, chain;
    // Set to the opposite of what is expected, to show that the call writes it.
    bool complete = true;
    Get(2)->GetCertificateChain(chain, complete, noRoot);
    EXPECT_EQ(Names(chain),
              (std::vector<std::string>{"Velanto Test Intermediate CA", "Leaf User"}));
    EXPECT_FALSE(complete);

    std::list<X509Certificate*> empty;
    // The chain still holds two members from the call before; a size of one shows that it is
    // emptied first. A root is complete without any pool.
    Get(0)->GetCertificateChain(chain, complete, empty);
    EXPECT_EQ(chain.size(), 1u);
    EXPECT_TRUE(complete);
}

TEST_F(CertificateChain, IssuerCyclesEndTheWalk) {
    std::list<X509Certificate*> pool{Get(3), Get(4), Get(5)}, chain;
    bool complete = true;
    // Each of the two is the other's issuer. The walk stops before taking a certificate twice, and
    // without a root the chain stays incomplete.
    Get(3)->GetCertificateChain(chain, complete, pool);
    EXPECT_EQ(Names(chain), (std::vector<std::string>{"Mutual B", "Mutual A"}));
    EXPECT_FALSE(complete);

    // The same certificate parsed afresh, as the certificate list does.
    auto fresh = Load("mutual-b");
    // This object is not the one in the pool, so comparing pointers would miss the repeat and list
    // Mutual B twice.
    fresh->GetCertificateChain(chain, complete, pool);
    EXPECT_EQ(Names(chain), (std::vector<std::string>{"Mutual A", "Mutual B"}));

    EXPECT_FALSE(Get(5)->IsSelfSigned());
    // It is found as its own issuer, yet it does not count as self-signed: the chain ends after
    // one member but is not complete.
    EXPECT_EQ(Get(5)->GetIssuerCertificate(pool), Get(5));
    Get(5)->GetCertificateChain(chain, complete, pool);
    EXPECT_EQ(chain.size(), 1u);
    EXPECT_FALSE(complete);
    auto freshFake = Load("fake-self");
    freshFake->GetCertificateChain(chain, complete, pool);
    // Again a separate object from the pool's, which must not be added as a second member.
    EXPECT_EQ(chain.size(), 1u);
}

TEST_F(CertificateChain, SignaturesAndValidityOfTheChain) {
    EXPECT_TRUE(Get(0)->IsSelfSigned());
    EXPECT_TRUE(Get(1)->IsSignedBy(Get(0)));
    // Only the direct issuer counts: the root signed the intermediate, not the leaf.
    EXPECT_FALSE(Get(2)->IsSignedBy(Get(0)));
    EXPECT_TRUE(Get(3)->IsSignedBy(Get(4)));
    EXPECT_TRUE(Get(4)->IsSignedBy(Get(3)));
    std::list<X509Certificate*> nobody;
    EXPECT_EQ(Get(6)->GetIssuerCertificate(nobody), nullptr);

    std::list<X509Certificate*> pool{Get(0), Get(1)};
    unsigned long errors = 0;
    EXPECT_TRUE(Get(2)->IsValid(pool, errors));
    EXPECT_EQ(errors, 0u);
    std::list<X509Certificate*> partial{Get(1)};
    EXPECT_FALSE(Get(2)->IsValid(partial, errors));
    // The root is missing from this pool, so the leaf's chain cannot be completed.
    EXPECT_EQ(errors, 2u);

    auto expired = Load("expired-ca");
    auto issued = Load("issued-by-expired");
    EXPECT_FALSE(expired->IsValid());
    std::list<X509Certificate*> expiredPool{expired.get()};
    // Cleared before each call, so that the value checked comes from that call alone.
    errors = 0;
    EXPECT_FALSE(expired->IsValid(expiredPool, errors));
    // The certificate's own expiry gives 4; when only its issuer has expired, as below, the value
    // is 1.
    EXPECT_EQ(errors, 4u);
    errors = 0;
    EXPECT_FALSE(issued->IsValid(expiredPool, errors));
    EXPECT_EQ(errors, 1u);
}

}  // namespace
