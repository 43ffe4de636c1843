// A blank token set up through the layer, and what other programs make of the names the
// layer gives its objects: PKCS#11 URIs (p11tool) and OpenSSH lines (ssh-keygen -D). On the
// stand-in module and on SoftHSM2.
#include <gmock/gmock.h>
#include <openssl/pem.h>
#include <p11-kit/uri.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cert_test_support.h"

using namespace certtest;

namespace {

// Runs each test once per module: SetUp prepares a blank token and starts the layer, the test
// works through the zemlor_ calls, and TearDown closes everything down. setUpToken has to come
// before importContent, because it finds the slot that later calls use and leaves the user logged
// in there. The names, lines and files that the layer then produces are handed to p11tool,
// ssh-keygen and openssl, or compared with their output, so the layer is not measured only against
// itself.
constexpr const char* kSoPin = "12345678";
constexpr const char* kSetUpLabel = "Set Up Token";
// A friendly name that a URI must escape: blank, '/', ';', '%' and a letter outside ASCII.
constexpr const char* kAwkwardName = "Nora's key/1; 100% \xc3\xa9t\xc3\xa9";

// standIn picks the branch taken in SetUp. name becomes the suffix of the generated test name, so
// googletest needs it unique and made of letters, digits and underscores.
struct ModuleCase {
    const char* name;
    bool standIn;
};

// Holds the state of one test on one module. slot stays 0 until setUpToken looks the token up by
// its label, and tests overwrite it when they give the token another label.
class TokenSetUp : public ::testing::TestWithParam<ModuleCase> {
  protected:
    void SetUp() override {
        if (GetParam().standIn) {
            std::string tokens = dir.file("tokens");
            std::filesystem::create_directory(tokens);
            ASSERT_EQ(run({CERT_TAVRIN_TOOL, "create", tokens + "/blank", "--blank"}), 0);
            // Set before the layer starts, so that the module finds the folder with the blank
            // token in its environment.
            setenv("TAVRIN_TOKEN_DIR", tokens.c_str(), 1);
            module = std::string(CERT_STAGE_LIBDIR) + "/Brennet/libtavrin.so";
        } else {
            // A skip returns from SetUp at once, so the layer is not started and the test body
            // does not run.
            if (!fileExists(CERT_SOFTHSM_MODULE)) GTEST_SKIP() << "SoftHSM2 is not installed";
            useSoftHsmFolder(dir);  // no token yet: its one slot is the blank spare
            module = CERT_SOFTHSM_MODULE;
        }
        useModule(dir, module);
        ASSERT_EQ(zemlor_init(), CKR_OK);
    }
    // googletest calls this after a failed or skipped SetUp too. The variables are unset because
    // the next test, perhaps on the other module, runs with the same process environment.
    void TearDown() override {
        zemlor_FinalImportCert();
        zemlor_logout(slot);
        zemlor_fini();
        for (const char* v : {"BN_LIBCONF", "TAVRIN_TOKEN_DIR", "SOFTHSM2_CONF"}) unsetenv(v);
    }

    // Returns the first listed slot whose token is not initialised. *found is written only when
    // the result is true.
    bool blankSlot(CK_SLOT_ID* found) {
        for (const SlotEntry& e : listedSlots()) {
            if (!e.tokenInitialized) {
                *found = e.slotID;
                return true;
            }
        }
        return false;
    }
    // Sets the token up and logs the user in.
    void setUpToken() {
        CK_SLOT_ID blank = 0;
        ASSERT_TRUE(blankSlot(&blank)) << "no blank token listed";
        ASSERT_EQ(zemlor_InitToken(blank, kSoPin, kSetUpLabel), CKR_OK);
        // SoftHSM2 moves a token it initialises to a slot of its own.
        ASSERT_TRUE(slotOfToken(kSetUpLabel, &slot));
        uint64_t tries = 0;
        // A fresh token has an administrator PIN but no user PIN, so the login must be refused
        // with exactly this code before InitUserPin is called.
        EXPECT_EQ(zemlor_login(slot, kUserPin, CKU_USER, &tries), CKR_USER_PIN_NOT_INITIALIZED);
        // The administrator PIN is passed along here, as nobody is logged in yet. The first test
        // also covers the other way, a null PIN after an administrator login.
        ASSERT_EQ(zemlor_InitUserPin(slot, kSoPin, kUserPin), CKR_OK);
        ASSERT_EQ(zemlor_login(slot, kUserPin, CKU_USER, &tries), CKR_OK);
    }
    // Needs slot set and the user logged in. If an ASSERT fails, the helper returns before its
    // last call, and the call in TearDown ends the import instead.
    void importContent(const Bytes& content) {
        ASSERT_EQ(zemlor_InitImportCert(content, kPassword, nullptr), CKR_OK);
        ASSERT_EQ(zemlor_ImportCert(slot, kPassword, 0, false), CKR_OK);
        zemlor_FinalImportCert();
    }
    // A PKCS#12 file of a fixture's key and certificate under another friendly name.
    Bytes pkcs12OfFixture(const std::string& base, const char* name) {
        // A fixture that cannot be opened gives a null key or certificate. The OpenSSL free
        // functions accept null, but fclose does not, hence the two checks before closing.
        FILE* keyFile = fopen(fixture(base + ".key").c_str(), "r");
        FILE* certFile = fopen(fixture(base + ".pem").c_str(), "r");
        EVP_PKEY* key = keyFile ? PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr) : nullptr;
        X509* cert = certFile ? PEM_read_X509(certFile, nullptr, nullptr, nullptr) : nullptr;
        Bytes p12 = pkcs12Of(key, cert, name);
        if (keyFile) fclose(keyFile);
        if (certFile) fclose(certFile);
        EVP_PKEY_free(key);
        X509_free(cert);
        return p12;
    }
    // Drops the exit status, so callers have to judge a run by what it printed.
    std::string tool(std::vector<std::string> argv) {
        std::string output;
        run(argv, &output);
        return output;
    }

    TempFolder dir;
    std::string module;
    CK_SLOT_ID slot = 0;
};

// Uses EXPECT because an ASSERT cannot be used in a function that returns a value. Private objects
// count only while the user is logged in.
uint32_t objectCount(CK_SLOT_ID slot) {
    uint32_t count = 0;
    EXPECT_EQ(zemlor_CountTokenObjects(slot, &count), CKR_OK);
    return count;
}

}  // namespace

TEST_P(TokenSetUp, BlankTokenIsSetUpAndSetUpAgainOnlyWithItsAdministratorPin) {
    CK_SLOT_ID blank = 0;
    ASSERT_TRUE(blankSlot(&blank));
    // The label has 36 bytes, and the label field of a PKCS#11 token holds 32. The token must
    // still be blank afterwards, or setUpToken below would find nothing to set up.
    EXPECT_EQ(zemlor_InitToken(blank, kSoPin, "a label longer than thirty-two bytes"),
              CKR_ARGUMENTS_BAD);
    setUpToken();
    TokenSummary summary{};
    ASSERT_EQ(zemlor_get_tokenInfo(slot, &summary), CKR_OK);
    EXPECT_STREQ(summary.tokenName, kSetUpLabel);
    EXPECT_TRUE(summary.tokenInitialized);
    EXPECT_TRUE(summary.tokenFlags & CKF_USER_PIN_INITIALIZED);
    importContent(readFile(fixture("rsa2048.p12")));
    const uint32_t before = objectCount(slot);
    EXPECT_EQ(before, 3u) << "a certificate, its private and its public key";

    // With the wrong administrator PIN nothing may change: the token is looked up under its old
    // label, the old user PIN must still work and the object count must be the same.
    EXPECT_EQ(zemlor_InitToken(slot, "87654321", "Again"), CKR_PIN_INCORRECT);
    uint64_t tries = 0;
    ASSERT_TRUE(slotOfToken(kSetUpLabel, &slot)) << "a refused initialisation renamed it";
    // Without this login the private key would be hidden and the count could not be compared with
    // the earlier one.
    ASSERT_EQ(zemlor_login(slot, kUserPin, CKU_USER, &tries), CKR_OK);
    EXPECT_EQ(objectCount(slot), before) << "a refused initialisation erased objects";

    // With the right PIN, the token loses its objects and its user PIN as well as its old label.
    ASSERT_EQ(zemlor_InitToken(slot, kSoPin, "Again"), CKR_OK);
    ASSERT_TRUE(slotOfToken("Again", &slot));
    EXPECT_EQ(objectCount(slot), 0u);
    EXPECT_EQ(zemlor_login(slot, kUserPin, CKU_USER, &tries), CKR_USER_PIN_NOT_INITIALIZED);
    // Later, with the administrator logged in through the layer.
    ASSERT_EQ(zemlor_login(slot, kSoPin, CKU_SO, &tries), CKR_OK);
    // The null PIN relies on the CKU_SO login just made.
    ASSERT_EQ(zemlor_InitUserPin(slot, nullptr, "2468"), CKR_OK);
    // PKCS#11 allows one kind of user at a time on a token, so the administrator has to leave
    // before the user can log in.
    zemlor_logout(slot);
    EXPECT_EQ(zemlor_login(slot, "2468", CKU_USER, &tries), CKR_OK);
}

// Each object's URI, given to p11tool, finds that object and no other; the token's URI
// matches the token's own information.
TEST_P(TokenSetUp, UrisFindExactlyTheirObject) {
    setUpToken();
    importContent(pkcs12OfFixture("rsa2048", "RSA key"));
    importContent(pkcs12OfFixture("p256", kAwkwardName));
    std::vector<CertificateRecord> records = listAll(slot);
    ASSERT_EQ(records.size(), 2u);

    char tokenUri[1024];
    ASSERT_EQ(zemlor_TokenUri(slot, tokenUri, sizeof tokenUri), CKR_OK);
    // Ten bytes cannot hold even the token attribute, whose text is 22 characters long. The same
    // buffer is parsed next, so the refused call must leave the earlier URI usable.
    EXPECT_EQ(zemlor_TokenUri(slot, tokenUri, 10), CKR_BUFFER_TOO_SMALL);
    P11KitUri* parsed = p11_kit_uri_new();
    ASSERT_EQ(p11_kit_uri_parse(tokenUri, P11_KIT_URI_FOR_TOKEN, parsed), P11_KIT_URI_OK);
    EXPECT_THAT(tokenUri, ::testing::HasSubstr("token=Set%20Up%20Token"));
    p11_kit_uri_free(parsed);

    // p11tool takes the PIN from this variable, so --login does not stop to ask for it.
    setenv("GNUTLS_PIN", kUserPin, 1);
    const struct {
        CK_OBJECT_CLASS objectClass;
        // The word that a URI uses for the class, checked below as for example type=private.
        const char* type;
    } kinds[] = {
        {CKO_CERTIFICATE, "cert"}, {CKO_PUBLIC_KEY, "public"}, {CKO_PRIVATE_KEY, "private"}};
    for (const CertificateRecord& r : records) {
        for (const auto& kind : kinds) {
            std::string uri;
            ASSERT_EQ(zemlor_ItemUri(slot, r.CertificateID, kind.objectClass, &uri), CKR_OK)
                << r.commonName;
            EXPECT_THAT(uri, ::testing::StartsWith("pkcs11:"));
            EXPECT_THAT(uri, ::testing::HasSubstr(std::string("type=") + kind.type));
            // Both friendly names contain blanks, so a raw blank in the URI would mean that a
            // label was not escaped.
            EXPECT_EQ(uri.find(' '), std::string::npos) << uri;
            std::string listed =
                tool({"p11tool", "--provider", module, "--login", "--list-all", uri});
            std::size_t found = 0;
            // p11tool starts each object it lists with "Object " and a number. Searching on from
            // at + 1 keeps the same heading from being counted twice.
            for (std::size_t at = listed.find("Object "); at != std::string::npos;
                 at = listed.find("Object ", at + 1))
                ++found;
            EXPECT_EQ(found, 1u) << uri << "\n" << listed;
            // The expected label is the friendly name given at import, not the common name, which
            // only tells the two items apart.
            std::string label =
                std::string(r.commonName) == "P-256 Test" ? kAwkwardName : "RSA key";
            EXPECT_THAT(listed, ::testing::HasSubstr("Label: " + label)) << uri;
        }
    }
    unsetenv("GNUTLS_PIN");
    std::string none;
    // A number that no object has and a text that cannot be an id must give different errors.
    EXPECT_EQ(zemlor_ItemUri(slot, "12345", CKO_CERTIFICATE, &none), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(zemlor_ItemUri(slot, "x", CKO_CERTIFICATE, &none), CKR_ARGUMENTS_BAD);
}

// The line for authorized_keys is the one ssh-keygen -D prints for the same key.
TEST_P(TokenSetUp, SshLinesAreThoseOfSshKeygen) {
    setUpToken();
    importContent(readFile(fixture("rsa2048.p12")));
    importContent(readFile(fixture("p256.p12")));
    importContent(pkcs12OfFixture("p521", "P-521 key"));
    std::vector<CertificateRecord> records = listAll(slot);
    ASSERT_EQ(records.size(), 3u);
    std::string printed = tool({"ssh-keygen", "-D", module});
    std::vector<std::string> lines;
    std::istringstream in(printed);
    // Keeps only key lines, such as those starting with ssh-rsa or ecdsa-sha2-nistp256, and drops
    // whatever else was printed.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("ssh-", 0) == 0 || line.rfind("ecdsa-", 0) == 0) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << printed;
    for (const CertificateRecord& r : records) {
        std::string line;
        ASSERT_EQ(zemlor_SshPublicKey(slot, r.CertificateID, &line), CKR_OK) << r.commonName;
        // Compares whole lines, so the text after the key data must agree too. The order of the
        // lines does not matter.
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
            << r.commonName << ": " << line << "\nssh-keygen printed:\n"
            << printed;
    }
}

// The public key exported as PEM is the certificate's, whether the item still has its
// certificate, only its key pair, or only its public key.
TEST_P(TokenSetUp, PublicKeyPemIsTheCertificatesKey) {
    setUpToken();
    std::vector<std::string> expected;
    for (const char* base : {"rsa2048", "p256"}) {
        importContent(readFile(fixture(std::string(base) + ".p12")));
        expected.push_back(tool(
            {"openssl", "x509", "-pubkey", "-noout", "-in", fixture(std::string(base) + ".pem")}));
        ASSERT_EQ(expected.back().rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << expected.back();
    }
    // Both sides are sorted, because the order in which the token lists its items need not be the
    // order of import.
    std::sort(expected.begin(), expected.end());
    // Counts on across the calls of exported, so each export gets a new path: two items in three
    // calls give key1.pem to key6.pem. A file left by an earlier call can therefore not hide a
    // failed export.
    int round = 0;
    auto exported = [&](int32_t kind) {
        std::vector<std::string> files;
        for (const CertificateRecord& r : listAll(slot)) {
            EXPECT_EQ(r.itemKind, kind) << r.commonName;
            const std::string path = dir.file("key" + std::to_string(++round) + ".pem");
            EXPECT_EQ(zemlor_ExportCertificateTo(slot, r.CertificateID, path,
                                                 ZEMLOR_EXPORT_PUBLIC_KEY_PEM, false),
                      CKR_OK)
                << r.commonName;
            // OpenSSL reads it as a public key of its own.
            EXPECT_EQ(run({"openssl", "pkey", "-pubin", "-in", path, "-noout"}), 0) << path;
            const Bytes bytes = readFile(path);
            files.emplace_back(bytes.begin(), bytes.end());
        }
        std::sort(files.begin(), files.end());
        return files;
    };
    EXPECT_EQ(exported(ZEMLOR_ITEM_CERTIFICATE), expected);
    // listAll returns a list of its own, so deleting items does not disturb the loop.
    for (const CertificateRecord& r : listAll(slot))
        ASSERT_EQ(zemlor_DeleteItems(slot, r.CertificateID, ZEMLOR_DELETE_KEEP_KEYS, nullptr),
                  CKR_OK);
    EXPECT_EQ(exported(ZEMLOR_ITEM_KEY_PAIR), expected);
    // Only the public keys remain after this. The layer must still report such an item as a key
    // pair and export the same PEM.
    for (const TokenObject& key : tokenObjects(slot, CKO_PRIVATE_KEY))
        destroyObject(slot, key.handle);
    EXPECT_EQ(exported(ZEMLOR_ITEM_KEY_PAIR), expected);
    EXPECT_EQ(zemlor_ExportCertificateTo(slot, "12345", dir.file("none.pem"),
                                         ZEMLOR_EXPORT_PUBLIC_KEY_PEM, false),
              CKR_OBJECT_HANDLE_INVALID);
    // A refused export must not leave an empty file behind.
    EXPECT_FALSE(fileExists(dir.file("none.pem")));
}

INSTANTIATE_TEST_SUITE_P(Modules, TokenSetUp,
                         ::testing::Values(ModuleCase{"StandIn", true},
                                           ModuleCase{"SoftHsm2", false}),
                         [](const auto& test) { return std::string(test.param.name); });
