// Enrolment on the token, on the stand-in module and on SoftHSM2: a key pair
// made on the card, a certificate request signed there, and the certificate a
// test CA issues for it imported to join its key pair. openssl and pkcs11-tool
// check the results from outside.
#include <gmock/gmock.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cert_test_support.h"

using namespace certtest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* kSoPin = "12345678";
const std::string kTavrin = std::string(CERT_STAGE_LIBDIR) + "/Brennet/libtavrin.so";

std::string hexOf(const Bytes& bytes) {
    return hexText(bytes);
}

// The layer over one token of either module, logged in as the user.
class EnrolmentBase : public ::testing::Test {
  protected:
    // Builds a token labelled "Enrolment", points the layer at its module and logs in. A skip or
    // failed ASSERT returns from this method only; when it is called from SetUp(), GoogleTest then
    // leaves the test body out.
    void start(const std::string& which, bool throughProxy = false) {
        proxied = throughProxy;
        const bool softhsm = which == "softhsm";
        if (softhsm && !fileExists(CERT_SOFTHSM_MODULE)) GTEST_SKIP() << "no SoftHSM2";
        std::string output;
        if (softhsm) {
            module = CERT_SOFTHSM_MODULE;
            // The configuration must be in place before the token is initialised, since the tool
            // finds its token folder through SOFTHSM2_CONF.
            useSoftHsmFolder(dir);
            ASSERT_EQ(initSoftHsmToken("Enrolment", kUserPin, kSoPin, &output), 0) << output;
        } else {
            std::filesystem::create_directory(dir.file("tokens"));
            module = proxied ? CERT_PROXY_MODULE : kTavrin;
            // Environment variables are set before zemlor_init(), because the module runs inside
            // this process and the tools started later inherit the same values.
            setenv("TAVRIN_TOKEN_DIR", dir.file("tokens").c_str(), 1);
            if (proxied) setenv("CERT_PROXY_TARGET", kTavrin.c_str(), 1);
            ASSERT_EQ(run({CERT_TAVRIN_TOOL, "create", dir.file("tokens") + "/t", "--label",
                           "Enrolment", "--user-pin", kUserPin},
                          &output),
                      0)
                << output;
        }
        // The order matters from here: the configuration names the module, zemlor_init() reads it,
        // the slot can be looked up only once the layer runs, and the login needs that slot.
        useModule(dir, module);
        ASSERT_EQ(zemlor_init(), CKR_OK);
        // The slot is found by label, not by a fixed number, because SoftHSM2 chooses the slot
        // number itself when a token is initialised.
        ASSERT_TRUE(slotOfToken("Enrolment", &slot));
        uint64_t tries = 0;
        ASSERT_EQ(zemlor_login(slot, kUserPin, CKU_USER, &tries), CKR_OK);
    }
    // GoogleTest also runs this after a SetUp() that skipped or failed, so the calls may meet a
    // layer that never started; their results are deliberately not checked here.
    void TearDown() override {
        zemlor_FinalImportCert();
        zemlor_logout(slot);
        zemlor_fini();
        // The environment belongs to the whole process, so a variable left set would carry over
        // into the next test. The hidden mechanism is included because a failed assertion can end
        // its test before that test unsets it.
        for (const char* v : {"BN_LIBCONF", "SOFTHSM2_CONF", "TAVRIN_TOKEN_DIR",
                              "CERT_PROXY_TARGET", "CERT_PROXY_HIDE_MECHANISM"})
            unsetenv(v);
    }

    // Runs pkcs11-tool as a separate process that loads the same module and picks the token by
    // label. A non-zero exit is recorded as a failure but does not stop the test, and the output
    // is returned either way. With `login` false the tool sees only public objects.
    std::string pkcs11Tool(const std::vector<std::string>& options, bool login = true) {
        std::vector<std::string> argv = {"pkcs11-tool", "--module", module, "--token-label",
                                         "Enrolment"};
        if (login) argv.insert(argv.end(), {"--login", "--pin", kUserPin});
        argv.insert(argv.end(), options.begin(), options.end());
        std::string output;
        EXPECT_EQ(run(argv, &output), 0) << output;
        return output;
    }

    std::string openssl(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {"openssl"};
        argv.insert(argv.end(), options.begin(), options.end());
        std::string output;
        EXPECT_EQ(run(argv, &output), 0) << output;
        return output;
    }

    // A CA of the test's own that issues a certificate for a request.
    std::string issue(const std::string& request) {
        // The CA is made on the first call and reused afterwards. GoogleTest builds a new fixture
        // for each test, so the two key types of one test share a CA while separate tests do not.
        std::string ca = dir.file("ca.pem"), caKey = dir.file("ca.key");
        if (!fileExists(ca))
            openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", caKey, "-out", ca, "-subj", "/CN=Enrolment Test CA",
                     "-days", "2"});
        std::string issued = request + ".der";
        // openssl takes the subject and public key from the request, so the certificate fits the
        // key on the token. For "rsa2048.csr" the result is "rsa2048.csr.der".
        openssl({"x509", "-req", "-in", request, "-CA", ca, "-CAkey", caKey, "-CAcreateserial",
                 "-days", "1", "-outform", "DER", "-out", issued});
        return issued;
    }

    // The returned pointer refers to an element of the caller's vector and is valid only until
    // that vector is reassigned or destroyed; null means that no record has this identifier.
    const CertificateRecord* item(const std::vector<CertificateRecord>& records,
                                  const std::string& id) {
        for (const CertificateRecord& r : records)
            if (id == r.CertificateID) return &r;
        return nullptr;
    }

    TempFolder dir;
    // Path of the loaded module, kept so that pkcs11Tool() opens the same one as the layer.
    std::string module;
    bool proxied = false;
    CK_SLOT_ID slot = 0;
};

class Enrolment : public EnrolmentBase, public ::testing::WithParamInterface<std::string> {
  protected:
    void SetUp() override { start(GetParam()); }
};

// Has no SetUp() of its own: each test calls start() itself, which lets it choose the proxy or set
// environment variables first.
class EnrolmentOnTavrin : public EnrolmentBase {};

// One key type with what the listing must report for it. `type` is 0 in the RSA row and 3 in the
// EC row, and the test branches on it; `signMechanism` is the name pkcs11-tool expects after -m.
struct KeyCase {
    const char* name;
    uint32_t choice;
    int32_t type;
    int32_t bits;
    const char* signMechanism;
};

const KeyCase kKeys[] = {{"rsa2048", ZEMLOR_KEYPAIR_RSA_2048, 0, 2048, "SHA256-RSA-PKCS"},
                         {"p256", ZEMLOR_KEYPAIR_EC_P256, 3, 256, "ECDSA"}};

TEST_P(Enrolment, KeyPairRequestAndIssuedCertificateMakeOneItem) {
    uint32_t choices = 0;
    ASSERT_EQ(zemlor_GetKeyPairChoices(slot, &choices), CKR_OK);
    for (const KeyCase& k : kKeys) {
        SCOPED_TRACE(k.name);
        // `choices` is a bit mask with one bit for each kind of key pair the token can make.
        ASSERT_TRUE(choices & k.choice);
        std::string id;
        // Option 2 asks for a key that only signs. The returned `id` is the layer's identifier for
        // the listed item, not the CKA_ID that pkcs11-tool needs further down.
        ASSERT_EQ(zemlor_GenerateKeyPair(slot, k.choice, std::string("Made ") + k.name, 2, &id),
                  CKR_OK);
        std::vector<CertificateRecord> records = listAll(slot);
        const CertificateRecord* lone = item(records, id);
        ASSERT_NE(lone, nullptr) << "the new key pair is not listed under " << id;
        EXPECT_STREQ(lone->CertificateLabel, "-");
        EXPECT_EQ(lone->PublickeyType, k.type);
        EXPECT_EQ(lone->PublickeySize, k.bits);

        // The request: signed by the token, with the subject asked for.
        std::string request = dir.file(std::string(k.name) + ".csr");
        ASSERT_EQ(zemlor_CreateCertificateRequest(slot, id, "Alice Example", "alice@example.org",
                                                  "Example Org", request),
                  CKR_OK);
        // -verify checks the request's signature with the public key inside it, which proves that
        // the token signed with the matching private key. The subject is compared as printed text,
        // so spacing and field order count too.
        std::string checked = openssl({"req", "-in", request, "-verify", "-noout", "-subject"});
        EXPECT_THAT(checked, HasSubstr("verify OK"));
        EXPECT_THAT(checked,
                    HasSubstr("subject=CN = Alice Example, emailAddress = alice@example.org, "
                              "O = Example Org"));
        EXPECT_THAT(openssl({"req", "-in", request, "-noout", "-text"}),
                    HasSubstr(k.type == 0 ? "sha256WithRSAEncryption" : "ecdsa-with-SHA256"));

        // The issued certificate, imported as a plain file, joins its key pair.
        std::string issued = issue(request);
        ASSERT_EQ(zemlor_InitImportCert(readFile(issued), "", nullptr), CKR_OK);
        ASSERT_EQ(zemlor_ImportCert(slot, "", 0, false), CKR_OK);
        ASSERT_EQ(zemlor_FinalImportCert(), CKR_OK);
        // Assigning the new listing invalidates `lone`, so the item is looked up again. Finding it
        // under the same identifier shows that the certificate joined the pair instead of forming
        // a second item.
        records = listAll(slot);
        const CertificateRecord* pair = item(records, id);
        ASSERT_NE(pair, nullptr);
        EXPECT_STREQ(pair->CertificateLabel, "Alice Example's Enrolment Test CA");
        // One label for the three objects, so that one pkcs11:object= name finds them all.
        std::size_t named = 0;
        // The second key type finds six objects on the token, but only the three with its own
        // label are counted.
        for (const TokenObject& o : tokenObjects(slot))
            if (o.label == std::string("Made ") + k.name) ++named;
        EXPECT_EQ(named, 3u) << "the certificate did not take its key pair's label";
        EXPECT_EQ(pair->PublickeyType, k.type);
        EXPECT_EQ(pair->PublickeySize, k.bits);
        // This holds for all records in both rounds, because each round gives its pair a
        // certificate before the next pair is made.
        for (const CertificateRecord& r : records)
            EXPECT_STRNE(r.CertificateLabel, "-") << "a key pair is still listed alone";

        // Another program signs with the key; openssl checks it against the certificate.
        Bytes keyId;
        // The CKA_ID is read from the module itself. Private objects show up in this separate
        // session because a PKCS#11 login covers all sessions of the application with that token.
        for (const TokenObject& o : tokenObjects(slot, CKO_PRIVATE_KEY))
            if (std::string(o.label) == std::string("Made ") + k.name) keyId = o.id;
        // Also stops the test when no private key carried the label, as `keyId` is then still
        // empty.
        ASSERT_EQ(keyId.size(), 20u);
        std::string data = dir.file("data"), signature = dir.file("signature");
        // The temporary stream is destroyed at the end of the statement, so the file is flushed
        // and closed before another program reads it.
        std::ofstream(data) << "signed on the token";
        // SoftHSM2 has no ECDSA-SHA256: ECDSA of the hash made here is the same signature.
        std::string input = data;
        if (k.type == 3) {
            input = dir.file("hash");
            openssl({"dgst", "-sha256", "-binary", "-out", input, data});
        }
        // A PKCS#11 ECDSA signature is the two raw numbers side by side, while openssl expects
        // them in a DER sequence; the format option converts it. Without it the EC check below
        // would fail.
        pkcs11Tool({"--sign", "-m", k.signMechanism, "--id", hexOf(keyId), "-i", input, "-o",
                    signature, "--signature-format", "openssl"});
        std::string publicKey = dir.file("issued-pub.pem");
        // The public key comes from the certificate, not from the token, so a valid signature ties
        // the token's private key to the issued certificate. The check runs over `data` even for
        // EC, since openssl dgst does the hashing itself.
        openssl({"x509", "-inform", "DER", "-in", issued, "-pubkey", "-noout", "-out", publicKey});
        EXPECT_THAT(
            openssl({"dgst", "-sha256", "-verify", publicKey, "-signature", signature, data}),
            HasSubstr("Verified OK"));
    }

    std::string listing = pkcs11Tool({"--list-objects", "--type", "privkey"});
    std::size_t keys = 0;
    // Walks the listing from one private key heading to the next; starting at `at + 1` keeps the
    // search from finding the same heading again.
    for (std::size_t at = listing.find("Private Key Object"); at != std::string::npos;
         at = listing.find("Private Key Object", at + 1)) {
        ++keys;
        std::size_t access = listing.find("Access:", at);
        ASSERT_NE(access, std::string::npos);
        // "Access:" is 7 characters long. With it at 100 and the line end at 150, this takes 43
        // characters from 107 on, up to but not including the line break.
        std::string line = listing.substr(access + 7, listing.find('\n', access) - access - 7);
        std::vector<std::string> flags;
        std::stringstream words(line);
        // The flags are split at commas and compared whole, because "never extractable" contains
        // "extractable" and a plain substring search could not tell the two apart.
        for (std::string w; std::getline(words, w, ',');)
            flags.push_back(w.substr(w.find_first_not_of(' ')));
        EXPECT_THAT(flags, ::testing::Contains("sensitive")) << line;
        EXPECT_THAT(flags, ::testing::Contains("never extractable")) << line;
        EXPECT_THAT(flags, Not(::testing::Contains("extractable"))) << line;
    }
    EXPECT_EQ(keys, 2u) << listing;
    // Passing false leaves out the login, so this also shows that the certificate and its adopted
    // label are publicly readable.
    EXPECT_THAT(pkcs11Tool({"--list-objects", "--type", "cert"}, false),
                HasSubstr("label:      Made p256"));
    EXPECT_THAT(pkcs11Tool({"--list-objects"}, false), Not(HasSubstr("Private Key Object")))
        << "a private key is visible without login";
}

// Every usage attribute of both halves, read back, for key pairs the token made and keys an
// import wrote: a token's own defaults must never widen what "Sign" allows.
TEST_P(Enrolment, EveryUsageAttributeIsAsTheOptionSaysMadeOrImported) {
    // One way for a key to reach the token and the usage expected of it. Option 1 allows the wider
    // usage and option 2 signing only; option 0 occurs only with imports, where a certificate can
    // decide.
    struct Case {
        bool generated;
        bool rsa;
        int32_t option;
        bool wider;  // RSA: decrypt, unwrap, encrypt, wrap; EC: derive
    } cases[] = {
        {true, true, 1, true},
        {true, true, 2, false},
        {true, false, 1, true},
        {true, false, 2, false},
        {false, true, 1, true},
        {false, true, 2, false},
        {false, false, 1, true},
        {false, false, 2, false},
        // File-based: what the certificate allows (the EC one is for signing only).
        {false, true, 0, true},
        {false, false, 0, false},
    };
    // Reads one boolean attribute; a true CK_BBOOL is the single byte 1. An unreadable attribute
    // must fail by itself, since an empty value would otherwise pass as false in the EXPECT_FALSE
    // checks.
    auto flag = [&](CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        Bytes value;
        EXPECT_TRUE(readAttribute(slot, object, type, value)) << "attribute " << type;
        return value == Bytes{1};
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.generated ? "made " : "imported ") +
                                  (c.rsa ? "rsa" : "ec") + " option " + std::to_string(c.option);
        SCOPED_TRACE(label);
        // Empties the token so that the size checks below can expect exactly one key of each kind,
        // and so that an import does not meet the same fixture from an earlier case.
        for (const TokenObject& o : tokenObjects(slot)) destroyObject(slot, o.handle);
        if (c.generated) {
            ASSERT_EQ(zemlor_GenerateKeyPair(
                          slot, c.rsa ? ZEMLOR_KEYPAIR_RSA_2048 : ZEMLOR_KEYPAIR_EC_P256, label,
                          c.option, nullptr),
                      CKR_OK);
        } else {
            Bytes file = readFile(fixture(c.rsa ? "rsa2048.p12" : "p256.p12"));
            ASSERT_EQ(zemlor_InitImportCert(file, kPassword, nullptr), CKR_OK);
            ASSERT_EQ(zemlor_ImportCert(slot, kPassword, c.option, false), CKR_OK);
            zemlor_FinalImportCert();
        }
        std::vector<TokenObject> privateKeys = tokenObjects(slot, CKO_PRIVATE_KEY);
        std::vector<TokenObject> publicKeys = tokenObjects(slot, CKO_PUBLIC_KEY);
        ASSERT_EQ(privateKeys.size(), 1u);
        ASSERT_EQ(publicKeys.size(), 1u);
        const CK_OBJECT_HANDLE priv = privateKeys[0].handle, pub = publicKeys[0].handle;
        // The wider usage differs by algorithm. With option 1 an RSA key gets `decrypt` true and
        // `derive` false, an EC key the reverse; with option 2 both are false.
        const bool decrypt = c.rsa && c.wider, derive = !c.rsa && c.wider;
        EXPECT_TRUE(flag(priv, CKA_SIGN));
        EXPECT_FALSE(flag(priv, CKA_SIGN_RECOVER));
        EXPECT_EQ(flag(priv, CKA_DECRYPT), decrypt);
        EXPECT_EQ(flag(priv, CKA_UNWRAP), decrypt);
        EXPECT_EQ(flag(priv, CKA_DERIVE), derive);
        EXPECT_TRUE(flag(priv, CKA_PRIVATE));
        EXPECT_TRUE(flag(priv, CKA_SENSITIVE));
        EXPECT_FALSE(flag(priv, CKA_EXTRACTABLE));
        EXPECT_TRUE(flag(pub, CKA_VERIFY));
        EXPECT_FALSE(flag(pub, CKA_VERIFY_RECOVER));
        EXPECT_EQ(flag(pub, CKA_ENCRYPT), decrypt);
        EXPECT_EQ(flag(pub, CKA_WRAP), decrypt);
        EXPECT_EQ(flag(pub, CKA_DERIVE), derive);
    }
}

// The parameter value becomes the last part of the test name, so the runs can be told apart and
// filtered by module.
INSTANTIATE_TEST_SUITE_P(Modules, Enrolment, ::testing::Values("tavrin", "softhsm"),
                         [](const auto& param) { return param.param; });

TEST_F(EnrolmentOnTavrin, BadInputIsRefusedAndLeavesNothing) {
    start("tavrin");
    std::string id;
    // Three refusals follow: a choice bit that the token does not offer, option 0 where no
    // certificate exists to decide the usage, and a label of 256 characters. The token must still
    // be empty after them.
    EXPECT_EQ(zemlor_GenerateKeyPair(slot, 0x40, "x", 2, &id), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(zemlor_GenerateKeyPair(slot, ZEMLOR_KEYPAIR_EC_P256, "x", 0, &id), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(zemlor_GenerateKeyPair(slot, ZEMLOR_KEYPAIR_EC_P256, std::string(256, 'x'), 2, &id),
              CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(tokenObjects(slot).empty());

    ASSERT_EQ(zemlor_GenerateKeyPair(slot, ZEMLOR_KEYPAIR_EC_P256, "", 2, &id), CKR_OK);
    std::vector<TokenObject> keys = tokenObjects(slot, CKO_PUBLIC_KEY);
    ASSERT_EQ(keys.size(), 1u);
    char expected[16];
    // The default label uses the first four bytes of the CKA_ID: 0A 1B 2C 3D gives "Key 0A1B2C3D".
    // That is 12 characters and the terminator, which fits the 16 bytes.
    std::snprintf(expected, sizeof expected, "Key %02X%02X%02X%02X", keys[0].id[0], keys[0].id[1],
                  keys[0].id[2], keys[0].id[3]);
    EXPECT_EQ(keys[0].label, expected) << "an empty label gets the key's own";

    std::string path = dir.file("r.csr");
    // Each row spoils one argument and keeps the others acceptable, so the result can be put down
    // to that argument. The 65-character names are one over the X.520 limit of 64.
    struct {
        const char* what;
        std::string id, cn, email, org, path;
        CK_RV want;
    } refusals[] = {
        {"no number", "pair", "A", "", "", path, CKR_ARGUMENTS_BAD},
        {"no such item", "12345", "A", "", "", path, CKR_OBJECT_HANDLE_INVALID},
        {"no common name", id, "", "a@b", "", path, CKR_ARGUMENTS_BAD},
        {"common name too long", id, std::string(65, 'c'), "", "", path, CKR_ARGUMENTS_BAD},
        {"e-mail without @", id, "A", "alice", "", path, CKR_ARGUMENTS_BAD},
        {"e-mail not ASCII", id, "A", "\xc3\xa4@b.example", "", path, CKR_ARGUMENTS_BAD},
        {"organisation too long", id, "A", "", std::string(65, 'o'), path, CKR_ARGUMENTS_BAD},
        {"folder missing", id, "A", "", "", dir.file("none/r.csr"), CKR_FUNCTION_FAILED},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(zemlor_CreateCertificateRequest(slot, r.id, r.cn, r.email, r.org, r.path), r.want)
            << r.what;
        EXPECT_FALSE(fileExists(path)) << r.what;
    }
    // Names outside ASCII are fine where the type is UTF-8.
    EXPECT_EQ(zemlor_CreateCertificateRequest(slot, id, "J\xc3\xbcrgen M\xc3\xbcller", "",
                                              "B\xc3\xa4"
                                              "ckerei",
                                              path),
              CKR_OK);
    // O follows CN directly, so the empty e-mail left no field in the subject. The literal is
    // split after \xa4 because the next letter, c, is a hex digit and would be read as part of the
    // escape.
    EXPECT_THAT(openssl({"req", "-in", path, "-verify", "-noout", "-subject", "-nameopt", "utf8"}),
                HasSubstr("CN=J\xc3\xbcrgen M\xc3\xbcller, O=B\xc3\xa4"
                          "ckerei"));

    ASSERT_EQ(zemlor_logout(slot), CKR_OK);
    EXPECT_EQ(zemlor_GenerateKeyPair(slot, ZEMLOR_KEYPAIR_EC_P256, "late", 2, &id),
              CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(zemlor_CreateCertificateRequest(slot, id, "A", "", "", path), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(EnrolmentOnTavrin, ChoicesFollowTheModulesMechanisms) {
    // The variable carries the mechanism's number as decimal text and is set before start(), so
    // the mechanism is hidden from the moment the layer loads the proxy.
    setenv("CERT_PROXY_HIDE_MECHANISM", std::to_string(CKM_ECDSA).c_str(), 1);
    start("tavrin", true);
    uint32_t choices = 0;
    ASSERT_EQ(zemlor_GetKeyPairChoices(slot, &choices), CKR_OK);
    EXPECT_EQ(choices, ZEMLOR_KEYPAIR_RSA_2048 | ZEMLOR_KEYPAIR_RSA_3072 | ZEMLOR_KEYPAIR_RSA_4096)
        << "EC keys need ECDSA to sign their request";
    // Replaces the earlier value, so ECDSA is visible again and only RSA generation is hidden. The
    // layer is not restarted: the choices must follow what the module reports at the time of each
    // call.
    setenv("CERT_PROXY_HIDE_MECHANISM", std::to_string(CKM_RSA_PKCS_KEY_PAIR_GEN).c_str(), 1);
    ASSERT_EQ(zemlor_GetKeyPairChoices(slot, &choices), CKR_OK);
    EXPECT_EQ(choices, ZEMLOR_KEYPAIR_EC_P256 | ZEMLOR_KEYPAIR_EC_P384);
    unsetenv("CERT_PROXY_HIDE_MECHANISM");
    ASSERT_EQ(zemlor_GetKeyPairChoices(slot, &choices), CKR_OK);
    // With nothing hidden, all five bits are set: the three RSA sizes and the two EC curves.
    EXPECT_EQ(choices, 0x1Fu);
}

TEST_F(EnrolmentOnTavrin, TokenThatKeepsItsIdentifiersKeepsThePairOtherFailuresUndoIt) {
    start("tavrin", true);
    // Created after start(), when the layer has already loaded the proxy, so the faults set here
    // reach the layer's own calls.
    ProxyModule proxy;
    // Fails one C_SetAttributeValue call, whatever the object's class. Generation must still
    // succeed, because a read-only answer means the token keeps the CKA_ID it chose, and `id` must
    // then be derived from that one.
    proxy.fail("C_SetAttributeValue", CKR_ATTRIBUTE_READ_ONLY, ~0UL, 1);
    std::string id;
    ASSERT_EQ(zemlor_GenerateKeyPair(slot, ZEMLOR_KEYPAIR_EC_P256, "kept", 2, &id), CKR_OK);
    std::vector<TokenObject> keys = tokenObjects(slot, CKO_PRIVATE_KEY);
    ASSERT_EQ(keys.size(), 1u);
    std::vector<CertificateRecord> records = listAll(slot);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(std::string(records[0].CertificateID), id)
        << "the identifier of the token's own CKA_ID";

    // The same call now fails with an error that does not mean read-only, so the generation has to
    // report it and remove the new keys. The two objects counted afterwards are the halves of the
    // "kept" pair.
    proxy.fail("C_SetAttributeValue", CKR_DEVICE_ERROR, ~0UL, 1);
    EXPECT_EQ(zemlor_GenerateKeyPair(slot, ZEMLOR_KEYPAIR_EC_P256, "undone", 2, &id),
              CKR_DEVICE_ERROR);
    EXPECT_EQ(tokenObjects(slot).size(), 2u) << "the failed pair was left behind";
}

TEST_F(EnrolmentOnTavrin, RequestForACertificateWithoutKeyIsRefused) {
    start("tavrin");
    ASSERT_EQ(zemlor_InitImportCert(readFile(fixture("root-ca.der")), "", nullptr), CKR_OK);
    ASSERT_EQ(zemlor_ImportCert(slot, "", 0, false), CKR_OK);
    std::vector<CertificateRecord> records = listAll(slot);
    ASSERT_EQ(records.size(), 1u);
    // The item exists but has no private key, so the answer differs from the
    // CKR_OBJECT_HANDLE_INVALID given for an unknown identifier.
    EXPECT_EQ(zemlor_CreateCertificateRequest(slot, records[0].CertificateID, "A", "", "",
                                              dir.file("r.csr")),
              CKR_KEY_HANDLE_INVALID);
}

}  // namespace
