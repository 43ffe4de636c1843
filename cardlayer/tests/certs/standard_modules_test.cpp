// The layer with modules that are not the maker's: SoftHSM2 with tokens and
// objects that other programs wrote, p11-kit's proxy over two modules, and a
// module whose searches change their order.
#include <gmock/gmock.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "cert_test_support.h"

using namespace certtest;
using ::testing::HasSubstr;

namespace {

// Given to token initialisation alone; no test here logs in with the SO PIN.
constexpr const char* kSoPin = "12345678";
// Names the token that load() looks for, so each test that needs the fixture's token must keep
// exactly one token with this label.
constexpr const char* kLabel = "Velanto";

// A token name may fill all 32 bytes and leave no room for a terminating zero, so strnlen bounds
// the read.
std::string label(const SlotEntry& e) {
    return std::string(e.tokenName, strnlen(e.tokenName, 32));
}

// Turns a zero-terminated field into a string, so that EXPECT_EQ compares the characters and not
// the addresses of two arrays. A field that may lack its terminator has to go through a bounded
// read, as in label().
std::string text(const char* field) {
    return std::string(field);
}

// A SoftHSM2 token folder with one token, reached through the proxy module,
// which forwards to SoftHSM2 and can rewrite the token flags.
class StandardModule : public ::testing::Test {
  protected:
    // The token is made with SoftHSM2's own tool before the layer starts. CERT_PROXY_TARGET must
    // be set before load(), because the proxy reads it when its function list is first asked for
    // and answers CKR_GENERAL_ERROR if it finds no module there. GoogleTest runs TearDown after a
    // skip as well, with slot still 0.
    void SetUp() override {
        if (!fileExists(CERT_SOFTHSM_MODULE)) GTEST_SKIP() << "SoftHSM2 is not installed";
        useSoftHsmFolder(dir);
        initToken(kLabel);
        useModule(dir, CERT_PROXY_MODULE);
        setenv("CERT_PROXY_TARGET", CERT_SOFTHSM_MODULE, 1);
        load();
    }
    // The variables go last, once the layer has shut the module down. They belong to the whole
    // process and the proxy reads the token flags anew on each C_GetTokenInfo, so a value left
    // behind would alter the tokens of the next test.
    void TearDown() override {
        zemlor_FinalImportCert();
        zemlor_logout(slot);
        zemlor_fini();
        for (const char* name : {"BN_LIBCONF", "SOFTHSM2_CONF", "CERT_PROXY_TARGET",
                                 "CERT_PROXY_TOKEN_FLAGS_SET", "CERT_PROXY_TOKEN_FLAGS_CLEAR"})
            unsetenv(name);
    }

    void initToken(const std::string& name) {
        std::string output;
        ASSERT_EQ(initSoftHsmToken(name, kUserPin, kSoPin, &output), 0) << output;
    }

    // Finds the slot by its label because the test does not know the number SoftHSM2 gives it. The
    // 0 that slot starts with means "not found", which the last assertion catches. Tests that add
    // tokens call zemlor_fini first and then this again.
    void load() {
        ASSERT_EQ(zemlor_init(), CKR_OK);
        for (const SlotEntry& e : slots())
            if (label(e) == kLabel) slot = e.slotID;
        ASSERT_NE(slot, 0u);
    }

    std::vector<SlotEntry> slots() { return listedSlots(); }

    // Uses EXPECT, since ASSERT cannot stand in a function that returns a value. After a failure
    // the caller still gets a summary, which starts out zeroed.
    TokenSummary summary(CK_SLOT_ID of) {
        TokenSummary s{};
        EXPECT_EQ(zemlor_get_tokenInfo(of, &s), CKR_OK);
        return s;
    }

    void login() {
        uint64_t tries = 0;
        ASSERT_EQ(zemlor_login(slot, kUserPin, CKU_USER, &tries), CKR_OK);
    }

    // Runs in a process of its own and goes straight to SoftHSM2, past both the layer and the
    // proxy, so the objects it leaves are those of a foreign program. The caller's options follow
    // the fixed ones for module, token and PIN.
    void pkcs11Tool(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {"pkcs11-tool",   "--module", CERT_SOFTHSM_MODULE,
                                         "--token-label", kLabel,     "--login",
                                         "--pin",         kUserPin};
        argv.insert(argv.end(), options.begin(), options.end());
        std::string output;
        ASSERT_EQ(run(argv, &output), 0) << output;
    }

    void p11tool(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {"p11tool", "--provider", CERT_SOFTHSM_MODULE, "--login"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(std::string("pkcs11:token=") + kLabel);
        // p11tool takes the PIN from this variable, so no prompt holds up the test.
        setenv("GNUTLS_PIN", kUserPin, 1);
        std::string output;
        // The status is kept so that the variable is removed before the assertion; a failed ASSERT
        // returns at once and would leave the PIN in the environment.
        const int status = run(argv, &output);
        unsetenv("GNUTLS_PIN");
        ASSERT_EQ(status, 0) << output;
    }

    TempFolder dir;
    CK_SLOT_ID slot = 0;
};

// Checks the PIN states in two steps: first with flags that SoftHSM2 sets itself, then with flags
// that the proxy adds to CK_TOKEN_INFO. In both, the try counts must stay marked as not reported,
// since standard PKCS#11 flags tell a state and no number.
TEST_F(StandardModule, TriesAreNotReportedAndTheStateFollowsTheTokenFlags) {
    TokenSummary s = summary(slot);
    EXPECT_TRUE(s.tokenInitialized);
    EXPECT_TRUE(s.hasUserPIN);
    EXPECT_FALSE(s.userPinTriesReported);
    EXPECT_FALSE(s.adminPinTriesReported);
    EXPECT_EQ(s.userPinState, ZEMLOR_PIN_STATE_NORMAL);
    EXPECT_EQ(s.adminPinState, ZEMLOR_PIN_STATE_NORMAL);
    EXPECT_FALSE(s.userPinToBeChanged);
    EXPECT_FALSE(s.adminPinToBeChanged);

    // SoftHSM2 marks the count low itself after a wrong PIN; a good one clears it.
    uint64_t tries = 0;
    EXPECT_EQ(zemlor_login(slot, "999999", CKU_USER, &tries), CKR_PIN_INCORRECT);
    EXPECT_EQ(summary(slot).userPinState, ZEMLOR_PIN_STATE_COUNT_LOW);
    login();
    EXPECT_EQ(summary(slot).userPinState, ZEMLOR_PIN_STATE_NORMAL);

    // The states the module reaches only after many wrong PINs, through the proxy.
    struct Case {
        // Added by the proxy to the flags the token already has, not put in their place.
        CK_FLAGS flags;
        // Expected states; 0 is for the PIN whose state the flags leave alone.
        uint8_t user, admin;
        bool userChange, adminChange;
    };
    // Several flags may be set at once, and the gravest decides: locked before final try, final
    // try before count low. The second row sets all three for the user PIN and expects LOCKED; the
    // fourth sets two for the SO PIN and expects FINAL_TRY. A PIN that is to be changed is
    // reported apart and leaves both states at 0.
    const Case cases[] = {
        {CKF_USER_PIN_FINAL_TRY, ZEMLOR_PIN_STATE_FINAL_TRY, 0, false, false},
        {CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW,
         ZEMLOR_PIN_STATE_LOCKED, 0, false, false},
        {CKF_SO_PIN_COUNT_LOW, 0, ZEMLOR_PIN_STATE_COUNT_LOW, false, false},
        {CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_COUNT_LOW, 0, ZEMLOR_PIN_STATE_FINAL_TRY, false, false},
        {CKF_SO_PIN_LOCKED, 0, ZEMLOR_PIN_STATE_LOCKED, false, false},
        {CKF_USER_PIN_TO_BE_CHANGED, 0, 0, true, false},
        {CKF_SO_PIN_TO_BE_CHANGED, 0, 0, false, true},
    };
    for (const Case& c : cases) {
        // Written as a decimal number, which the proxy's strtoul with base 0 reads back. The proxy
        // looks the variable up on every call, so the next summary sees the new flags without a
        // reload, and each case replaces the one before.
        setenv("CERT_PROXY_TOKEN_FLAGS_SET", std::to_string(c.flags).c_str(), 1);
        s = summary(slot);
        EXPECT_EQ(s.userPinState, c.user) << c.flags;
        EXPECT_EQ(s.adminPinState, c.admin) << c.flags;
        EXPECT_EQ(s.userPinToBeChanged, c.userChange) << c.flags;
        EXPECT_EQ(s.adminPinToBeChanged, c.adminChange) << c.flags;
        EXPECT_FALSE(s.userPinTriesReported) << c.flags;
    }
}

// SoftHSM2 offers one uninitialized slot beside its tokens, so one token gives two entries.
TEST_F(StandardModule, SpareTokenIsListedAsNotInitialized) {
    std::vector<SlotEntry> entries = slots();
    ASSERT_EQ(entries.size(), 2u);
    // The order of the entries is not taken for granted: whichever one bears our label is ours,
    // and the other is the spare.
    const SlotEntry& spare = label(entries[0]) == kLabel ? entries[1] : entries[0];
    const SlotEntry& ours = label(entries[0]) == kLabel ? entries[0] : entries[1];
    EXPECT_FALSE(spare.tokenInitialized);
    EXPECT_GT(std::strlen(spare.slotName), 0u);
    EXPECT_TRUE(ours.tokenInitialized);
    EXPECT_FALSE(summary(spare.slotID).tokenInitialized);

    // A blank card that the proxy shows as such.
    setenv("CERT_PROXY_TOKEN_FLAGS_CLEAR", std::to_string(CKF_TOKEN_INITIALIZED).c_str(), 1);
    // The proxy clears the flag for every slot, so the token that was initialized a moment ago
    // must now look blank too, in the list as well as in its summary.
    for (const SlotEntry& e : slots()) EXPECT_FALSE(e.tokenInitialized) << label(e);
    EXPECT_FALSE(summary(slot).tokenInitialized);
}

// Two programs each write a certificate and its private key under one CKA_ID, 07 for RSA and 08
// for P-256, with no public key object. The layer has to join each pair without one, and deleting
// one pair must leave the other whole.
TEST_F(StandardModule, CertificatesWithOnlyAPrivateKeyAreListedAndDeletedWithIt) {
    login();
    pkcs11Tool({"--write-object", fixture("rsa2048.key"), "--type", "privkey", "--id", "07",
                "--label", "pkcs11-tool key"});
    pkcs11Tool({"--write-object", fixture("rsa2048.der"), "--type", "cert", "--id", "07", "--label",
                "pkcs11-tool certificate"});
    p11tool(
        {"--write", "--load-privkey", fixture("p256.key"), "--label", "p11tool key", "--id", "08"});
    p11tool({"--write", "--load-certificate", fixture("p256.pem"), "--label", "p11tool certificate",
             "--id", "08"});
    // A precondition: with a public key object on the token, the test would no longer show that
    // the private key alone is enough.
    ASSERT_TRUE(tokenObjects(slot, CKO_PUBLIC_KEY).empty()) << "the programs wrote a public key";

    std::vector<CertificateRecord> records = listAll(slot);
    ASSERT_EQ(records.size(), 2u);
    // Keyed by key type, 0 for RSA and 3 for EC; a certificate listed without its key has -1 and
    // would be missed here. The pointers lead into records, so they must not be used once records
    // is filled again below.
    std::map<int32_t, const CertificateRecord*> byType;
    for (const CertificateRecord& r : records) byType[r.PublickeyType] = &r;
    ASSERT_TRUE(byType.count(0) && byType.count(3)) << "a certificate lost its key";
    EXPECT_EQ(byType[0]->PublickeySize, 2048);
    EXPECT_EQ(text(byType[0]->commonName), "RSA 2048 Test");
    EXPECT_EQ(byType[3]->PublickeySize, 256);

    ASSERT_EQ(zemlor_DeleteCertificate(slot, byType[0]->CertificateID), CKR_OK);
    // Compares what is left on the token itself by class and CKA_ID, so a private key that stayed
    // behind under 07 would show even if the layer no longer listed it.
    std::set<std::pair<CK_OBJECT_CLASS, std::string>> left;
    for (const TokenObject& o : tokenObjects(slot)) left.insert({o.objectClass, hexText(o.id)});
    EXPECT_EQ(left, (std::set<std::pair<CK_OBJECT_CLASS, std::string>>{{CKO_CERTIFICATE, "08"},
                                                                       {CKO_PRIVATE_KEY, "08"}}));
    records = listAll(slot);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].PublickeyType, 3);
}

// Three kinds of item side by side: a private key alone (31), a key pair without a label (32) and
// a certificate without a key (33).
TEST_F(StandardModule, KeysOtherProgramsWroteAreListedByNameAndDeleted) {
    login();
    pkcs11Tool({"--write-object", fixture("p521.key"), "--type", "privkey", "--id", "31", "--label",
                "Lone P-521"});
    pkcs11Tool({"--keypairgen", "--key-type", "EC:secp384r1", "--id", "32"});
    pkcs11Tool({"--write-object", fixture("rsa2048.der"), "--type", "cert", "--id", "33"});

    std::vector<CertificateRecord> records = listAll(slot);
    ASSERT_EQ(records.size(), 3u);
    // Certificates go by their common name and keys by their label. The pair was made without a
    // label and is expected under its CKA_ID written as hex text, "32".
    std::map<std::string, const CertificateRecord*> byLabel;
    for (const CertificateRecord& r : records)
        byLabel[r.itemKind == ZEMLOR_ITEM_CERTIFICATE ? r.commonName : r.keyLabel] = &r;
    ASSERT_TRUE(byLabel.count("Lone P-521") && byLabel.count("32") &&
                byLabel.count("RSA 2048 Test"))
        << records[0].keyLabel << " " << records[1].keyLabel << " " << records[2].keyLabel;
    EXPECT_EQ(byLabel["Lone P-521"]->itemKind, ZEMLOR_ITEM_PRIVATE_KEY);
    EXPECT_EQ(byLabel["Lone P-521"]->PublickeyType, 3);
    EXPECT_EQ(byLabel["Lone P-521"]->PublickeySize, 521);
    EXPECT_EQ(byLabel["32"]->itemKind, ZEMLOR_ITEM_KEY_PAIR);
    EXPECT_EQ(byLabel["32"]->PublickeySize, 384);
    // Type -1 says that no key on the token belongs to the certificate, while the size is still
    // given as 2048.
    EXPECT_EQ(byLabel["RSA 2048 Test"]->PublickeyType, -1);
    EXPECT_EQ(byLabel["RSA 2048 Test"]->PublickeySize, 2048);

    ASSERT_EQ(zemlor_DeleteCertificate(slot, byLabel["Lone P-521"]->CertificateID), CKR_OK);
    std::set<std::pair<CK_OBJECT_CLASS, std::string>> left;
    for (const TokenObject& o : tokenObjects(slot)) left.insert({o.objectClass, hexText(o.id)});
    // Only the private key 31 may be gone; the pair keeps both its halves and the certificate
    // stays.
    EXPECT_EQ(left, (std::set<std::pair<CK_OBJECT_CLASS, std::string>>{
                        {CKO_CERTIFICATE, "33"}, {CKO_PUBLIC_KEY, "32"}, {CKO_PRIVATE_KEY, "32"}}));
}

// The import has nothing but the public key inside the certificate to find the pair by. The
// certificate must take over the pair's CKA_ID, 01, so that both are listed as one item.
TEST_F(StandardModule, CertificateImportedForAKeyPairMadeOnTheTokenJoinsIt) {
    login();
    pkcs11Tool({"--keypairgen", "--key-type", "rsa:2048", "--id", "01", "--label", "Made here"});
    const std::string publicKey = dir.file("public.der");
    pkcs11Tool({"--read-object", "--type", "pubkey", "--id", "01", "-o", publicKey});
    // A certificate for that key, issued elsewhere: no CKA_ID comes with the file.
    const std::string certificate = dir.file("issued.der");
    std::string output;
    ASSERT_EQ(run({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", publicKey, "-out",
                   dir.file("public.pem")},
                  &output),
              0)
        << output;
    // The private key stays on the token, so openssl cannot sign with it. The fixture's leaf.key
    // signs instead, and -force_pubkey puts the token's public key into the certificate.
    ASSERT_EQ(run({"openssl", "x509", "-new", "-subj", "/CN=Issued Elsewhere", "-force_pubkey",
                   dir.file("public.pem"), "-key", fixture("leaf.key"), "-days", "30", "-outform",
                   "DER", "-out", certificate},
                  &output),
              0)
        << output;

    ASSERT_EQ(zemlor_InitImportCert(readFile(certificate), "", nullptr), CKR_OK);
    ASSERT_EQ(zemlor_ImportCert(slot, "", 0, false), CKR_OK);
    std::vector<CertificateRecord> records = listAll(slot);
    ASSERT_EQ(records.size(), 1u) << "the certificate and the key pair are listed apart";
    EXPECT_EQ(text(records[0].commonName), "Issued Elsewhere");
    // Type 0 and not -1: the certificate was listed together with its key.
    EXPECT_EQ(records[0].PublickeyType, 0);
    EXPECT_EQ(records[0].PublickeySize, 2048);
    std::vector<TokenObject> certificates = tokenObjects(slot, CKO_CERTIFICATE);
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(hexText(certificates[0].id), "01");
}

TEST_F(StandardModule, TwentyTokensAreAllListed) {
    // The layer is shut down while the tokens are made, and load() then starts it afresh with the
    // full folder.
    zemlor_fini();
    std::set<std::string> expected = {kLabel};
    // Counts from 2 because SetUp made the first token: 19 made here and that one give 20, and the
    // spare slot makes 21 entries.
    for (int i = 2; i <= 20; ++i) {
        const std::string name = "Token " + std::to_string(i);
        initToken(name);
        expected.insert(name);
    }
    load();
    std::vector<SlotEntry> entries = slots();
    ASSERT_EQ(entries.size(), 21u);  // and the spare slot
    std::set<std::string> seen;
    for (const SlotEntry& e : entries)
        if (e.tokenInitialized) seen.insert(label(e));
    EXPECT_EQ(seen, expected);

    // An array of the usual 16 is filled and told that it was too small.
    std::vector<SlotEntry> sixteen(16);
    // The count goes in as the room in the array and comes back as the number of slots there are:
    // 16 in, 21 out. The code tells the caller to come again with a larger array, yet the 16
    // places are filled; the last is checked against the same place in the full list.
    int32_t count = 16;
    EXPECT_EQ(zemlor_getReaderList(&count, sixteen.data()), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 21);
    EXPECT_EQ(sixteen[15].slotID, entries[15].slotID);
}

// One of three tokens that cannot be read, in each way a module refuses, leaves the other two
// listed; it is listed again once it answers.
TEST_F(StandardModule, ATokenThatFailsIsLeftOutAloneAndComesBack) {
    zemlor_fini();
    initToken("Second");
    initToken("Third");
    load();
    // The slot numbers are gathered while all three tokens answer, since a slot that fails cannot
    // be found by its label later.
    std::map<std::string, CK_SLOT_ID> byLabel;
    for (const SlotEntry& e : slots())
        if (e.tokenInitialized) byLabel[label(e)] = e.slotID;
    ASSERT_EQ(byLabel.size(), 3u);
    // Takes initialized tokens only, so a failing slot may either be missing from the list or
    // stand there without a token; both count as left out.
    auto labels = [this] {
        std::set<std::string> seen;
        for (const SlotEntry& e : slots())
            if (e.tokenInitialized) seen.insert(label(e));
        return seen;
    };

    struct Way {
        // Must be one of the two names for which the proxy looks up a fault by slot; a fault under
        // another name would have no effect.
        const char* call;
        CK_RV code;  // C_GetSlotInfo with CKR_OK: listed, yet no token in the slot
    };
    // Each way is tried on two tokens, which makes twelve rounds. Errors that concern the whole
    // device, such as CKR_DEVICE_ERROR and CKR_GENERAL_ERROR, must also cost no more than the one
    // slot.
    const Way ways[] = {
        {"C_GetTokenInfo", CKR_TOKEN_NOT_PRESENT}, {"C_GetTokenInfo", CKR_DEVICE_ERROR},
        {"C_GetTokenInfo", CKR_DEVICE_REMOVED},    {"C_GetTokenInfo", CKR_GENERAL_ERROR},
        {"C_GetSlotInfo", CKR_SLOT_ID_INVALID},    {"C_GetSlotInfo", CKR_OK},
    };
    ProxyModule proxy;
    for (const std::string failing : {"Second", kLabel}) {
        std::set<std::string> others = {kLabel, "Second", "Third"};
        others.erase(failing);
        for (const Way& way : ways) {
            SCOPED_TRACE(failing + " " + way.call + " " + std::to_string(way.code));
            proxy.failSlot(way.call, byLabel[failing], way.code);
            EXPECT_EQ(labels(), others);
            // Ended before the next way begins, so that faults do not pile up. The list that
            // follows must be complete again without a new zemlor_init.
            proxy.clearFault();
            EXPECT_EQ(labels(), (std::set<std::string>{kLabel, "Second", "Third"}));
        }
    }
}

// The stand-in behind the proxy, which gives every second search backwards.
class ReorderingModule : public TavrinTest {
  protected:
    // The proxy reads this setting at each search, so it can be set after the base class has done
    // its part.
    void SetUp() override {
        TavrinTest::SetUp();
        setenv("CERT_PROXY_REVERSE_SEARCHES", "1", 1);
    }
    void TearDown() override {
        TavrinTest::TearDown();
        unsetenv("CERT_PROXY_REVERSE_SEARCHES");
    }

    // A map sorts by identifier, so two results are equal whatever order the items were listed in.
    // Items with the same CertificateID would fall together into one entry, which the test's check
    // of the size would reveal.
    std::map<std::string, std::string> namesById() {
        std::map<std::string, std::string> names;
        for (const CertificateRecord& r : listAll(slot)) names[r.CertificateID] = r.commonName;
        return names;
    }
};

// Three certificates share the CKA_ID 01, so neither that nor their place in a search can tell
// them apart. Their CertificateIDs must be distinct and stay the same from one listing to the
// next, and export and deletion must hit the one that was meant.
TEST_F(ReorderingModule, CertificatesSharingAnIdentifierKeepTheirItemsInAnyOrder) {
    add({"--cert", fixture("intermediate-ca.der"), "--id", "01"});
    add({"--cert", fixture("leaf.der"), "--id", "01"});
    add({"--cert", fixture("root-ca.der"), "--id", "01"});
    add({"--cert", fixture("rsa2048.pem"), "--key", fixture("rsa2048.key")});
    load(true);
    login();

    const std::map<std::string, std::string> names = namesById();
    ASSERT_EQ(names.size(), 4u);
    // The proxy counts searches across listings, so after a listing with an odd number of them the
    // next one starts with the other order. Several rounds give identifiers that depend on the
    // order a chance to change.
    for (int round = 0; round < 3; ++round) EXPECT_EQ(namesById(), names) << round;
    std::string leaf;
    for (const auto& [id, name] : names)
        if (name == "Leaf User") leaf = id;
    ASSERT_FALSE(leaf.empty());

    CertificateRecord details = preparedRecord();
    zemlor_GetCertificateDetails(slot, leaf, &details);
    EXPECT_EQ(text(details.commonName), "Leaf User");
    // Exported twice because the search order may differ between the two; the bytes must be those
    // of the leaf each time, not those of a neighbour under the same CKA_ID.
    for (int round = 0; round < 2; ++round) {
        const std::string exported = dir.file("leaf" + std::to_string(round) + ".cer");
        ASSERT_EQ(zemlor_ExportCertificate(slot, leaf, exported), CKR_OK);
        EXPECT_EQ(readFile(exported), readFile(fixture("leaf.der"))) << round;
    }

    ASSERT_EQ(zemlor_DeleteCertificate(slot, leaf.c_str()), CKR_OK);
    std::map<std::string, std::string> after = namesById();
    // The other items must keep the very identifiers they had before the deletion, including the
    // two that shared the leaf's CKA_ID.
    std::map<std::string, std::string> expected = names;
    expected.erase(leaf);
    EXPECT_EQ(after, expected);
}

// Runs a command as an unprivileged user (p11-kit reads no per-user module
// configuration for root) with nothing of this process's environment but `env`.
int runAsUser(const std::vector<std::string>& command, const std::vector<std::string>& env,
              std::string* output) {
    // Built from the outside in: setpriv if we are root, then env -i, the NAME=value pairs and
    // last the command. The order matters, since env takes the first word without an equals sign
    // as the command to run.
    std::vector<std::string> argv;
    if (getuid() == 0) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back("env");
    argv.push_back("-i");
    argv.insert(argv.end(), env.begin(), env.end());
    // A sanitizer build's settings go along.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) argv.push_back(std::string(name) + "=" + value);
    argv.insert(argv.end(), command.begin(), command.end());
    return run(argv, output);
}

TEST(P11KitProxy, ModulesRegisteredForTheUserAllAppearWithoutAConfiguration) {
    if (!fileExists(CERT_SOFTHSM_MODULE)) GTEST_SKIP() << "SoftHSM2 is not installed";
    if (!fileExists(CERT_P11KIT_PROXY)) GTEST_SKIP() << "p11-kit's proxy is not installed";
    if (fileExists("/usr/local/lib/Brennet/libtavrin.so"))
        GTEST_SKIP() << "the maker's module is installed here";
    TempFolder dir;
    // Everything the other user needs lies under this one folder, so that a single chown can hand
    // it over.
    const std::string root = dir.file("user");
    const std::string home = root + "/home";
    std::filesystem::create_directories(home + "/.config/pkcs11/modules");
    std::filesystem::create_directories(root + "/softhsm");
    std::filesystem::create_directories(root + "/tavrin");
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before any program reads it.
    std::ofstream(root + "/softhsm2.conf") << "directories.tokendir = " << root << "/softhsm\n"
                                           << "objectstore.backend = file\nlog.level = ERROR\n";
    // Named as the system's registration of SoftHSM2, so that it takes its place.
    std::ofstream(home + "/.config/pkcs11/modules/softhsm2.module")
        << "module: " << CERT_SOFTHSM_MODULE << "\n";
    std::ofstream(home + "/.config/pkcs11/modules/velanto-tavrin.module")
        << "module: " << CERT_STAGE_LIBDIR << "/Brennet/libtavrin.so\n";
    // The user's own copies: the fixtures' keys are readable by their owner only.
    for (const char* name : {"leaf.der", "rsa2048.pem", "rsa2048.key"})
        std::filesystem::copy_file(fixture(name), root + "/" + name);
    if (getuid() == 0) {
        // Mode 0711: the other user may pass through the temporary folder to reach root but cannot
        // list it. The chown comes after the files above are made, as it changes only what is
        // already there.
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_exec);
        ASSERT_EQ(run({"chown", "-R", "65534:65534", root}), 0);
    }
    // The whole environment of the commands, apart from sanitizer settings. HOME leads to the two
    // registrations above, and BN_LIBCONF names a file that is not there, so that no configuration
    // picks the module.
    const std::vector<std::string> env = {
        "HOME=" + home, "PATH=/usr/bin:/bin", "SOFTHSM2_CONF=" + root + "/softhsm2.conf",
        "TAVRIN_TOKEN_DIR=" + root + "/tavrin", "BN_LIBCONF=" + root + "/no-such-file"};

    std::string output;
    ASSERT_EQ(runAsUser({"softhsm2-util", "--init-token", "--free", "--label", "Soft A", "--pin",
                         "123456", "--so-pin", kSoPin},
                        env, &output),
              0)
        << output;
    ASSERT_EQ(runAsUser({"pkcs11-tool", "--module", CERT_SOFTHSM_MODULE, "--token-label", "Soft A",
                         "--login", "--pin", "123456", "--write-object", root + "/leaf.der",
                         "--type", "cert", "--id", "01"},
                        env, &output),
              0)
        << output;
    const std::string token = root + "/tavrin/stand";
    ASSERT_EQ(
        runAsUser({CERT_TAVRIN_TOOL, "create", token, "--label", "Stand A", "--user-pin", kUserPin},
                  env, &output),
        0)
        << output;
    ASSERT_EQ(runAsUser({CERT_TAVRIN_TOOL, "add", token, "--cert", root + "/rsa2048.pem", "--key",
                         root + "/rsa2048.key"},
                        env, &output),
              0)
        << output;

    // Each argument is split at its first equals sign, and the label before it must match the
    // token's exactly, space included. The program's status covers only start and shutdown; a
    // failed login or listing shows in its output alone, hence the checks of the text below.
    ASSERT_EQ(runAsUser({CERT_P11KIT_LISTING, "Soft A=123456", std::string("Stand A=") + kUserPin},
                        env, &output),
              0)
        << output;
    EXPECT_THAT(output, HasSubstr(std::string("module ") + CERT_P11KIT_PROXY + "\ninit 0\n"));
    // The 0 after login is CKR_OK; the items line gives the count, 1, and then the result code, 0.
    EXPECT_THAT(output,
                HasSubstr("token Soft A initialized=1\nlogin Soft A 0\nitems Soft A 1 0\n"));
    EXPECT_THAT(output,
                HasSubstr("token Stand A initialized=1\nlogin Stand A 0\nitems Stand A 1 0\n"));
}

}  // namespace
