// The certificate operations on SoftHSM2, read back by other PKCS#11 programs.
#include <gmock/gmock.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "cert_test_support.h"

using namespace certtest;
using ::testing::HasSubstr;

namespace {

// Given to softhsm2-util when the token is created; the tests themselves log in with kUserPin.
constexpr const char* kSoPin = "12345678";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Gives each test a token of its own: SetUp points SoftHSM at a new folder, creates a token there,
// loads the module through BN_LIBCONF and logs in as the user. The steps depend on one another:
// softhsm2-util inherits SOFTHSM2_CONF, so the folder must be set first, and the slot is known
// only after zemlor_init.
class SoftHsm : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fileExists(CERT_SOFTHSM_MODULE)) GTEST_SKIP() << "SoftHSM2 is not installed";
        useSoftHsmFolder(dir);
        std::string output;
        ASSERT_EQ(initSoftHsmToken("Velanto", kUserPin, kSoPin, &output), 0) << output;
        useModule(dir, CERT_SOFTHSM_MODULE);
        ASSERT_EQ(zemlor_init(), CKR_OK);
        // The slot is looked up by label because SoftHSM gives a newly initialized token another
        // slot number than the one it was created in.
        ASSERT_TRUE(slotOfToken("Velanto", &slot));
        uint64_t tries = 0;
        ASSERT_EQ(zemlor_login(slot, kUserPin, CKU_USER, &tries), CKR_OK);
    }
    // GoogleTest also runs this after a skip or a failed assertion in SetUp, so the calls may meet
    // a library that was never initialized. Clearing both variables keeps this test's folder and
    // module out of the next test in the same process.
    void TearDown() override {
        zemlor_FinalImportCert();
        zemlor_logout(slot);
        zemlor_fini();
        unsetenv("BN_LIBCONF");
        unsetenv("SOFTHSM2_CONF");
    }

    void import(const char* file) { importContent(readFile(fixture(file))); }
    // One complete import: the content is opened with kPassword, then stored on the token. The
    // import is not ended here; TearDown does that, or the test itself.
    void importContent(const Bytes& content) {
        ASSERT_EQ(zemlor_InitImportCert(content, kPassword, nullptr), CKR_OK);
        ASSERT_EQ(zemlor_ImportCert(slot, kPassword, 0, false), CKR_OK);
    }

    // Runs pkcs11-tool as a separate process, which loads the module afresh and so sees what is on
    // the token and not what this process remembers. The caller's options follow the login
    // options. A non-zero exit is recorded as a failure, but the output is still returned.
    std::string pkcs11Tool(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {"pkcs11-tool",   "--module", CERT_SOFTHSM_MODULE,
                                         "--token-label", "Velanto",  "--login",
                                         "--pin",         kUserPin};
        argv.insert(argv.end(), options.begin(), options.end());
        std::string output;
        EXPECT_EQ(run(argv, &output), 0) << output;
        return output;
    }

    // Holds the SoftHSM configuration, the token store and the files that the tests write for
    // other programs.
    TempFolder dir;
    // Stays 0 until SetUp has found the token.
    CK_SLOT_ID slot = 0;
};

// Puts a colon before every pair of digits but the first: the bytes 01 AB become "01:ab", the form
// in which p11tool prints an identifier.
std::string colonHex(const Bytes& bytes) {
    std::string hex = hexText(bytes), out;
    for (std::size_t i = 0; i < hex.size(); i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
    return out;
}

}  // namespace

// Takes the round trip for one RSA and one EC key: both certificates must be listed with the right
// type and size, and the exported file must equal the DER fixture byte for byte.
TEST_F(SoftHsm, ImportedObjectsListAndExport) {
    import("rsa2048.p12");
    import("p256.p12");

    CK_RV rv;
    std::vector<CertificateRecord> records = listAll(slot, &rv);
    ASSERT_EQ(rv, CKR_OK);
    ASSERT_EQ(records.size(), 2u);
    for (const CertificateRecord& r : records) {
        // The listing order is not assumed; the common name decides which fixture a record is
        // compared with.
        std::string name = r.commonName;
        bool rsa = name == "RSA 2048 Test";
        EXPECT_TRUE(rsa || name == "P-256 Test") << name;
        EXPECT_EQ(r.PublickeyType, rsa ? 0 : 3);
        EXPECT_EQ(r.PublickeySize, rsa ? 2048 : 256);
        std::string target = dir.file(name + ".cer");
        ASSERT_EQ(zemlor_ExportCertificate(slot, r.CertificateID, target), CKR_OK);
        EXPECT_EQ(readFile(target), readFile(fixture(rsa ? "rsa2048.der" : "p256.der")));
    }
}

// The file holds 303 certificates: the leaf, two authorities and 300 strangers. Just the leaf, the
// intermediate and the root may reach the token, with the one private key.
TEST_F(SoftHsm, CrowdedFileStoresOnlyItsPath) {
    importContent(leafChainWithStrangers(300));
    EXPECT_EQ(tokenObjects(slot, CKO_CERTIFICATE).size(), 3u);
    EXPECT_EQ(tokenObjects(slot, CKO_PRIVATE_KEY).size(), 1u);
    EXPECT_EQ(listAll(slot).size(), 3u);
}

TEST_F(SoftHsm, OtherProgramsReadWhatWasImported) {
    import("rsa2048.p12");
    import("p256.p12");
    // The expected identifiers are computed from the DER fixtures, not read from the token, so a
    // wrong identifier that is used consistently on the token still fails.
    const std::string rsaId = hexText(sha1(publicKeyIdSource(readFile(fixture("rsa2048.der")))));
    const std::string ecId = hexText(sha1(publicKeyIdSource(readFile(fixture("p256.der")))));

    std::string objects = pkcs11Tool({"--list-objects"});
    EXPECT_THAT(objects, HasSubstr("Certificate Object; type = X.509 cert"));
    EXPECT_THAT(objects, HasSubstr("label:      rsa2048"));
    EXPECT_THAT(objects, HasSubstr("subject:    DN: C=FR, O=Velanto Test, CN=RSA 2048 Test"));
    EXPECT_THAT(objects, HasSubstr("Public Key Object; RSA 2048 bits"));
    EXPECT_THAT(objects, HasSubstr("Private Key Object; RSA"));
    EXPECT_THAT(objects, HasSubstr("Public Key Object; EC  EC_POINT 256 bits"));
    EXPECT_THAT(objects, HasSubstr("subject:    DN: O=Velanto Test, CN=P-256 Test"));
    // Every object of a key carries the key's identifier.
    std::size_t rsaCount = 0, ecCount = 0;
    // Counts the lines with this identifier. The increment steps past the start of the last match,
    // without which the same match would be found forever.
    for (std::size_t at = 0; (at = objects.find("ID:         " + rsaId, at)) != std::string::npos;
         ++at)
        ++rsaCount;
    for (std::size_t at = 0; (at = objects.find("ID:         " + ecId, at)) != std::string::npos;
         ++at)
        ++ecCount;
    // Three per key: the certificate, the public key and the private key.
    EXPECT_EQ(rsaCount, 3u) << objects;
    EXPECT_EQ(ecCount, 3u) << objects;

    // p11tool takes the PIN from this variable, so it does not stop to ask for it.
    setenv("GNUTLS_PIN", kUserPin, 1);
    std::string all;
    EXPECT_EQ(run({"p11tool", "--provider", CERT_SOFTHSM_MODULE, "--list-all", "--login",
                   "pkcs11:token=Velanto"},
                  &all),
              0)
        << all;
    unsetenv("GNUTLS_PIN");
    EXPECT_THAT(all, HasSubstr("Type: X.509 Certificate (RSA-2048)"));
    EXPECT_THAT(all, HasSubstr("Type: X.509 Certificate (EC/ECDSA-SECP256R1)"));
    EXPECT_THAT(all, HasSubstr("Label: rsa2048"));
    EXPECT_THAT(
        all,
        HasSubstr("ID: " + colonHex(sha1(publicKeyIdSource(readFile(fixture("rsa2048.der")))))));
    EXPECT_THAT(all, HasSubstr("Type: Private key (RSA-2048)"));
    EXPECT_THAT(all, HasSubstr("Type: Public key (EC/ECDSA-SECP256R1)"));
}

// The foreign certificate has the identifier 0102 and no key beside it. It must be listed like an
// imported one, and deleting with a null identifier must remove both certificates together with
// the imported keys.
TEST_F(SoftHsm, CertificateWrittenByAnotherProgramIsListedAndDeleted) {
    pkcs11Tool({"--write-object", fixture("leaf.der"), "--type", "cert", "--id", "0102", "--label",
                "Written elsewhere"});
    import("rsa2048.p12");
    std::vector<CertificateRecord> records = listAll(slot);
    ASSERT_EQ(records.size(), 2u);
    bool leaf = false;
    for (const CertificateRecord& r : records) leaf |= std::string(r.commonName) == "Leaf User";
    EXPECT_TRUE(leaf);

    ASSERT_EQ(zemlor_DeleteCertificate(slot, nullptr), CKR_OK);
    EXPECT_TRUE(listAll(slot).empty());
    std::string left = pkcs11Tool({"--list-objects"});
    // Each object that pkcs11-tool lists has "Object;" in its heading, so its absence means an
    // empty token.
    EXPECT_FALSE(contains(left, "Object;")) << left;
}

// Proves that the stored private key belongs to the certificate: pkcs11-tool signs on the token,
// and openssl verifies with the public key taken from the certificate alone.
TEST_F(SoftHsm, ImportedRsaKeysOfEveryShapeSignWhatTheirCertificateVerifies) {
    Bytes unbalancedCertificate;
    const Bytes unbalanced = unbalancedRsaPkcs12(&unbalancedCertificate);
    ASSERT_FALSE(unbalanced.empty());
    struct Case {
        const char* what;
        Bytes file;
        Bytes certificate;
    } cases[] = {
        {"2047-bit modulus", readFile(fixture("rsa2047.p12")), readFile(fixture("rsa2047.der"))},
        {"unbalanced primes", unbalanced, unbalancedCertificate},
    };
    const std::string data = dir.file("data.txt");
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // pkcs11-tool reads it.
    std::ofstream(data) << "what the card holder signs";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        importContent(c.file);
        zemlor_FinalImportCert();
        const std::string id = hexText(sha1(publicKeyIdSource(c.certificate)));
        // File names start with the key's identifier, which keeps the two cases from overwriting
        // each other.
        const std::string signature = dir.file(id + ".sig");
        pkcs11Tool({"--sign", "--mechanism", "SHA256-RSA-PKCS", "--id", id, "--input-file", data,
                    "--output-file", signature});

        const std::string certificate = dir.file(id + ".der");
        std::ofstream(certificate, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.certificate.data()),
                   static_cast<std::streamsize>(c.certificate.size()));
        std::string publicKey;
        ASSERT_EQ(
            run({"openssl", "x509", "-inform", "DER", "-in", certificate, "-noout", "-pubkey"},
                &publicKey),
            0)
            << publicKey;
        std::ofstream(dir.file(id + ".pub")) << publicKey;
        std::string verified;
        EXPECT_EQ(run({"openssl", "dgst", "-sha256", "-verify", dir.file(id + ".pub"), "-signature",
                       signature, data},
                      &verified),
                  0)
            << verified;
        EXPECT_THAT(verified, HasSubstr("Verified OK"));
    }
}

TEST_F(SoftHsm, ImportedPrivateKeyIsPrivateSensitiveAndNotExtractable) {
    import("rsa2048.p12");
    import("p256.p12");
    std::string objects = pkcs11Tool({"-O"});
    std::size_t keys = 0;
    for (std::size_t at = objects.find("Private Key Object"); at != std::string::npos;
         at = objects.find("Private Key Object", at + 1)) {
        ++keys;
        // sizeof counts the terminating zero, so it is 19 for this 18-letter text. The search
        // therefore starts just past the heading's own semicolon and finds the next object's
        // heading; for the last object it finds none and the block runs to the end.
        std::size_t end = objects.find("Object;", at + sizeof "Private Key Object");
        std::string block = objects.substr(at, end == std::string::npos ? end : end - at);
        EXPECT_THAT(block, HasSubstr("Access:     sensitive")) << block;
        // "never extractable" contains "extractable", so the shorter word counts against the key
        // only when the longer phrase is missing.
        EXPECT_FALSE(contains(block, "extractable") && !contains(block, "never extractable"))
            << block;
        EXPECT_FALSE(contains(block, "decrypt") && contains(block, "EC")) << block;
    }
    EXPECT_EQ(keys, 2u) << objects;
    // Listed only after the login: the keys are private objects.
    std::string unlogged;
    // The same listing without --login and --pin.
    ASSERT_EQ(
        run({"pkcs11-tool", "--module", CERT_SOFTHSM_MODULE, "--token-label", "Velanto", "-O"},
            &unlogged),
        0)
        << unlogged;
    EXPECT_FALSE(contains(unlogged, "Private Key Object")) << unlogged;
}
