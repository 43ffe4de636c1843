// Exports as PEM and as a PEM chain, and the certificate values kept from a listing.
#include <string>

#include "cert_test_support.h"

using namespace certtest;

namespace {

class Formats : public TavrinTest {
  protected:
    // Takes a fresh listing on each call and answers with the first record of that common name. An
    // unlisted name gives an empty string, not a failure.
    std::string idOf(const std::string& commonName) {
        for (const CertificateRecord& r : listAll(slot))
            if (commonName == r.commonName) return r.CertificateID;
        return {};
    }
    // A non-zero exit marks the test as failed but does not stop it: the output is still returned,
    // and the failure message carries it.
    std::string opensslOutput(const std::vector<std::string>& argv) {
        std::string output;
        EXPECT_EQ(run(argv, &output), 0) << output;
        return output;
    }
};

std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST_F(Formats, PemIsWhatOpensslWritesOfTheTokenValue) {
    add({"--cert", fixture("leaf.der")});
    load();
    const std::string id = idOf("Leaf User");
    ASSERT_FALSE(id.empty());
    const std::string pem = dir.file("leaf.pem");
    // The file is compared as text, so line width, markers and the final newline have to match
    // openssl's as well as the certificate's bytes.
    ASSERT_EQ(zemlor_ExportCertificateAs(slot, id, pem, ZEMLOR_EXPORT_PEM), CKR_OK);
    EXPECT_EQ(text(readFile(pem)), opensslOutput({"openssl", "x509", "-inform", "DER", "-in",
                                                  fixture("leaf.der"), "-outform", "PEM"}));
    const std::string der = dir.file("leaf.cer");
    ASSERT_EQ(zemlor_ExportCertificateAs(slot, id, der, ZEMLOR_EXPORT_DER), CKR_OK);
    EXPECT_EQ(readFile(der), readFile(fixture("leaf.der")));
}

TEST_F(Formats, ChainHasTheIssuersOnTheTokenNearestFirst) {
    // Stored out of order, with an unrelated certificate beside them.
    add({"--cert", fixture("root-ca.der")});
    add({"--cert", fixture("leaf.der")});
    add({"--cert", fixture("rsa2048.der")});
    add({"--cert", fixture("intermediate-ca.der")});
    load();
    const std::string chain = dir.file("chain.pem");
    ASSERT_EQ(zemlor_ExportCertificateAs(slot, idOf("Leaf User"), chain, ZEMLOR_EXPORT_PEM_CHAIN),
              CKR_OK);
    // crl2pkcs7 packs the whole PEM file so that pkcs7 can print every certificate in it; openssl
    // x509 would read just the first. The shell's exit code is that of grep, the last command, so
    // the exact subject list below is what proves the openssl steps worked.
    const std::string subjects =
        opensslOutput({"sh", "-c",
                       "openssl crl2pkcs7 -nocrl -certfile '" + chain +
                           "' | openssl pkcs7 -print_certs -noout | grep '^subject'"});
    EXPECT_EQ(subjects,
              "subject=C = FR, O = Velanto Test, CN = Leaf User, emailAddress = leaf@example.org\n"
              "subject=C = FR, O = Velanto Test, CN = Velanto Test Intermediate CA\n"
              "subject=C = FR, O = Velanto Test, CN = Velanto Test Root CA\n");

    // A self-signed root is its own path: one block, not two.
    auto blocks = [&](const std::string& commonName) {
        const std::string path = dir.file(commonName + ".pem");
        EXPECT_EQ(zemlor_ExportCertificateAs(slot, idOf(commonName), path, ZEMLOR_EXPORT_PEM_CHAIN),
                  CKR_OK);
        const std::string pem = text(readFile(path));
        std::size_t count = 0;
        // The END lines do not contain the search text, so each block counts once. The search
        // resumes one character past the last hit, or it would find the same block forever.
        for (std::size_t at = pem.find("BEGIN CERTIFICATE"); at != std::string::npos;
             at = pem.find("BEGIN CERTIFICATE", at + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(blocks("Velanto Test Root CA"), 1u);
    // The intermediate and the root above it make two; the leaf below it, though on the token, is
    // not part of its path.
    EXPECT_EQ(blocks("Velanto Test Intermediate CA"), 2u);
    EXPECT_EQ(blocks("RSA 2048 Test"), 1u);
}

TEST_F(Formats, RefusalsWriteNothing) {
    add({"--cert", fixture("leaf.der")});
    load();
    const std::string id = idOf("Leaf User");
    const std::string target = dir.file("x.pem");
    EXPECT_EQ(zemlor_ExportCertificateAs(slot, id, target, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(zemlor_ExportCertificateAs(slot, id, target, -1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(zemlor_ExportCertificateAs(slot, "12345", target, ZEMLOR_EXPORT_PEM),
              CKR_OBJECT_HANDLE_INVALID);
    // The three refused calls name the same target, so one check covers an unknown format, a
    // negative one and an unknown identifier.
    EXPECT_FALSE(fileExists(target));
}

TEST_F(Formats, ValuesOfTheLastListing) {
    add({"--cert", fixture("leaf.der")});
    add({"--key", fixture("p256.key"), "--id", "0C"});
    load();
    // idOf lists the slot, and that listing is what the value calls below draw on.
    const std::string id = idOf("Leaf User");
    std::vector<unsigned char> value;
    ASSERT_EQ(zemlor_GetCertificateValue(slot, id, &value), CKR_OK);
    EXPECT_EQ(value, readFile(fixture("leaf.der")));
    // A key pair has no certificate; another slot was not listed.
    EXPECT_EQ(zemlor_GetCertificateValue(slot, idOf("-"), &value), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(zemlor_GetCertificateValue(slot + 1, id, &value), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(zemlor_GetCertificateValue(slot, id, nullptr), CKR_ARGUMENTS_BAD);
}
