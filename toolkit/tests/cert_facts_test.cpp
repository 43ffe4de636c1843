/*
 * Checks the facts read from a certificate: fingerprints, full names, alternative names, extended
 * usages and validity times. Most tests load a DER fixture through one helper and compare the
 * fields with fixed values; the fingerprints are compared with what the openssl command prints, so
 * it must be on the path. The remaining tests cover the day count, the PEM text and the refusal of
 * malformed input.
 */
#include "toolkit/cert_facts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

// A failed read is recorded under the fixture's name, yet the facts are still returned, so the
// caller's own checks run on them and may fail as well.
toolkit::CertificateFacts Facts(const std::string& name) {
    std::vector<unsigned char> der = ReadFixture(name + ".der");
    toolkit::CertificateFacts facts;
    EXPECT_TRUE(toolkit::ReadCertificateFacts(der.data(), der.size(), &facts)) << name;
    return facts;
}

// What the openssl command prints after "=" for the certificate.
std::string OpensslFingerprint(const std::string& name, const char* digest) {
    // The command reads the PEM form while the facts come from the DER form; both hold the same
    // certificate, so the digests must agree.
    const std::string command = "openssl x509 -noout -fingerprint -" + std::string(digest) +
                                " -in " + FixturePath(name + ".pem");
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    const std::size_t equals = out.find('=');
    // Without an equals sign the raw output is returned, so that it shows up in the failed
    // comparison.
    if (equals == std::string::npos) return "openssl printed: " + out;
    out = out.substr(equals + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(CertificateFacts, FingerprintsEqualTheOpensslCommand) {
    for (const char* name : {"rsa2048", "leaf", "san-eku", "v1"}) {
        const toolkit::CertificateFacts facts = Facts(name);
        EXPECT_EQ(facts.sha256Fingerprint, OpensslFingerprint(name, "sha256")) << name;
        EXPECT_EQ(facts.sha1Fingerprint, OpensslFingerprint(name, "sha1")) << name;
        // 32 bytes give two hex digits each with a colon between neighbours: 32 * 3 - 1 = 95
        // characters.
        EXPECT_EQ(facts.sha256Fingerprint.size(), 32u * 3 - 1) << name;
    }
}

TEST(CertificateFacts, FullNamesMostSpecificFirst) {
    const toolkit::CertificateFacts facts = Facts("leaf");
    EXPECT_EQ(facts.subjectName,
              "emailAddress=leaf@example.org, CN=Leaf User, O=Velanto Test, C=FR");
    EXPECT_EQ(facts.issuerName, "CN=Velanto Test Intermediate CA, O=Velanto Test, C=FR");
}

TEST(CertificateFacts, AlternativeNamesAndExtendedUsages) {
    const toolkit::CertificateFacts facts = Facts("san-eku");
    std::vector<std::string> names;
    for (const auto& n : facts.alternativeNames) names.push_back(n.type + ":" + n.value);
    EXPECT_EQ(names, (std::vector<std::string>{"email:names@example.org", "dns:host.example.org",
                                               "upn:names@corp.example", "ip:192.0.2.7"}));
    std::vector<std::string> usages;
    for (const auto& u : facts.extendedKeyUsages) usages.push_back(u.name + "/" + u.oid);
    // An identifier without a known name keeps its number and gets an empty name, hence the last
    // entry starting with the slash.
    EXPECT_EQ(usages, (std::vector<std::string>{
                          "clientAuth/1.3.6.1.5.5.7.3.2", "emailProtection/1.3.6.1.5.5.7.3.4",
                          "msSmartcardLogin/1.3.6.1.4.1.311.20.2.2", "/1.2.3.4.5"}));

    const toolkit::CertificateFacts plain = Facts("rsa2048");
    EXPECT_TRUE(plain.alternativeNames.empty());
    EXPECT_TRUE(plain.extendedKeyUsages.empty());
}

TEST(CertificateFacts, ValidityAsSecondsAndDaysLeft) {
    const toolkit::CertificateFacts facts = Facts("rsa2048");
    EXPECT_EQ(facts.notBefore, 1614945600);  // 5 March 2021 12:00 UTC
    EXPECT_EQ(facts.notAfter, 2246097600);   // 5 March 2041 12:00 UTC
    const toolkit::CertificateFacts old = Facts("expired-ca");
    EXPECT_EQ(old.notAfter, 1009843200);  // 1 January 2002

    // Days are rounded down, not towards zero: one second past the end gives -1, where plain
    // integer division would give 0, and 86401 seconds past gives -2. One second short of ten days
    // counts as 9.
    struct Case {
        std::int64_t notAfter, now, days;
    } cases[] = {{86400 * 10, 0, 10}, {86400 * 10 - 1, 0, 9}, {0, 0, 0},
                 {-1, 0, -1},         {-86400, 0, -1},        {-86401, 0, -2}};
    for (const Case& c : cases)
        EXPECT_EQ(toolkit::DaysUntil(c.notAfter, c.now), c.days) << c.notAfter;
}

TEST(CertificateFacts, PemCarriesTheSameBytes) {
    std::vector<unsigned char> der = ReadFixture("leaf.der");
    const std::string pem = toolkit::CertificatePem(der.data(), der.size());
    std::vector<unsigned char> expected = ReadFixture("leaf.pem");
    // The comparison is byte for byte, so line width and the final line break count too.
    EXPECT_EQ(pem, std::string(expected.begin(), expected.end()));
}

TEST(CertificateFacts, RefusesWhatIsNotOneCertificate) {
    std::vector<unsigned char> der = ReadFixture("leaf.der");
    toolkit::CertificateFacts facts;
    facts.sha1Fingerprint = "kept";
    std::vector<unsigned char> longer = der;
    longer.push_back(0);
    // Four refusals: no bytes, a header announcing 3 content bytes with only 1 present, a
    // certificate without its last byte, and one with a byte too many.
    for (const auto& bytes :
         {std::vector<unsigned char>{}, std::vector<unsigned char>{0x30, 0x03, 1},
          std::vector<unsigned char>(der.begin(), der.end() - 1), longer}) {
        EXPECT_FALSE(toolkit::ReadCertificateFacts(bytes.data(), bytes.size(), &facts));
    }
    // None of the refused reads may have overwritten the facts already held.
    EXPECT_EQ(facts.sha1Fingerprint, "kept");
    EXPECT_EQ(toolkit::CertificatePem(nullptr, 0), "");
}

}  // namespace
