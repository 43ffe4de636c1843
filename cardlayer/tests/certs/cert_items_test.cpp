/*
 * Tests that export certificates from a token into files and delete certificates and key pairs,
 * judged by what is on disk and on the token afterwards. Typically a test puts objects on the
 * token with add(), starts the layer with load(), and logs in where private keys have to be seen.
 * It takes an item's identifier from a listing and hands it to a zemlor_ call. The objects left
 * are then read back directly, so the listing is not its own witness. The last test repeats one
 * deletion under different logins from a table of cases.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "cert_test_support.h"

using namespace certtest;

namespace {

class Items : public TavrinTest {
  protected:
    // Makes a new listing on each call and returns the first record with this name, or an empty
    // string when none has it. Key pair records carry "-" as common name, so idOf("-") gives the
    // first key pair.
    std::string idOf(const std::string& commonName) {
        for (const CertificateRecord& r : listAll(slot))
            if (commonName == r.commonName) return r.CertificateID;
        return {};
    }
    // Class and identifier of every object left, sorted.
    std::vector<std::pair<CK_OBJECT_CLASS, std::string>> remaining() {
        // Reads the token's objects and not the listing, so an object the listing leaves out still
        // shows up. Private keys stored without --visible-key appear only after a login, so a test
        // that expects them here logs in first.
        std::vector<std::pair<CK_OBJECT_CLASS, std::string>> out;
        for (const TokenObject& o : tokenObjects(slot))
            out.emplace_back(o.objectClass, hexText(o.id));
        // Pairs sort by class, then by identifier text. The class numbers rise from certificate
        // over public key to private key, so {CKO_CERTIFICATE, "0b"} comes before {CKO_PUBLIC_KEY,
        // "0a"}, and expected lists have to be written in that order.
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST_F(Items, ExportWritesTheCertificateValueOnce) {
    add({"--cert", fixture("leaf.der")});
    load();
    std::string id = idOf("Leaf User");
    ASSERT_FALSE(id.empty());
    Bytes onToken;
    std::vector<TokenObject> certificates = tokenObjects(slot, CKO_CERTIFICATE);
    ASSERT_EQ(certificates.size(), 1u);
    // The value is read past the export code, which gives the comparisons below a reference of
    // their own. The next check ties it to the fixture, byte for byte.
    ASSERT_TRUE(readAttribute(slot, certificates[0].handle, CKA_VALUE, onToken));
    EXPECT_EQ(onToken, readFile(fixture("leaf.der")));

    std::string target = dir.file("Leaf User.cer");
    ASSERT_EQ(zemlor_ExportCertificate(slot, id, target), CKR_OK);
    EXPECT_EQ(readFile(target), onToken);
    // The second export goes to a path that now holds a file. It has to succeed and leave one copy
    // of the certificate: appending would double the length and fail the comparison.
    ASSERT_EQ(zemlor_ExportCertificate(slot, id, target), CKR_OK);
    EXPECT_EQ(readFile(target), onToken);
    // Nothing else was left in the folder on the way.
    int files = 0;
    // Counts regular files other than "libconf". A temporary file forgotten by either export would
    // raise the count above one.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        files += entry.is_regular_file() && entry.path().filename() != "libconf";
    EXPECT_EQ(files, 1);
}

TEST_F(Items, ExportReplacesAFileOnlyWhenAsked) {
    add({"--cert", fixture("leaf.der")});
    load();
    const std::string id = idOf("Leaf User");
    const std::string target = dir.file("Leaf User.cer");
    const Bytes certificate = readFile(fixture("leaf.der"));
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before it is read back as the reference.
    std::ofstream(target) << "the holder's own file";
    const Bytes before = readFile(target);
    // The refusal comes before the format matters: both formats give the same code and leave the
    // holder's bytes as they were.
    for (int32_t format : {ZEMLOR_EXPORT_DER, ZEMLOR_EXPORT_PEM}) {
        EXPECT_EQ(zemlor_ExportCertificateTo(slot, id, target, format, false),
                  CKR_VENDOR_FILE_EXISTS);
        EXPECT_EQ(readFile(target), before);
    }
    // The same call with the last argument true replaces the file. The comparison with the whole
    // certificate also shows that nothing of the earlier text remains.
    ASSERT_EQ(zemlor_ExportCertificateTo(slot, id, target, ZEMLOR_EXPORT_DER, true), CKR_OK);
    EXPECT_EQ(readFile(target), certificate);
    // Where no file is, no question is needed.
    const std::string fresh = dir.file("fresh.cer");
    ASSERT_EQ(zemlor_ExportCertificateTo(slot, id, fresh, ZEMLOR_EXPORT_DER, false), CKR_OK);
    EXPECT_EQ(readFile(fresh), certificate);
    // Two files are expected, the replaced target and the fresh one. The two refused exports must
    // not have left anything either.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        files += entry.is_regular_file() && entry.path().filename() != "libconf";
    EXPECT_EQ(files, 2) << "a file written aside was left behind";
}

TEST_F(Items, ExportThatCannotBeWrittenFails) {
    add({"--cert", fixture("leaf.der")});
    add({"--key", fixture("p256.key"), "--id", "0C"});
    load();
    std::string id = idOf("Leaf User");
    // No login happens in this test, yet the pair is found, because its public key is in sight
    // without one.
    std::string keyPair = idOf("-");
    std::filesystem::create_directory(dir.file("folder"));
    std::string existing = dir.file("existing.cer");
    std::ofstream(existing) << "earlier";

    // Each path fails for a different reason, but the caller sees the same CKR_FUNCTION_FAILED.
    // The text in `what` tells the cases apart when a check fails.
    struct Case {
        std::string path;
        const char* what;
    } cases[] = {
        {dir.file("missing/leaf.cer"), "folder that does not exist"},
        {dir.file("folder"), "a folder at the path"},
        {"/proc/version", "a file that cannot be replaced"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zemlor_ExportCertificate(slot, id, c.path), CKR_FUNCTION_FAILED) << c.what;
        // Only paths inside the test's folder are checked for a stray file. /proc/version is a
        // regular file already, so the check would fail there whatever the export did.
        if (c.path.starts_with(dir.path())) {
            EXPECT_FALSE(std::filesystem::is_regular_file(c.path)) << c.what;
        }
    }
    // An identifier that names no certificate writes nothing, and says so.
    ASSERT_FALSE(keyPair.empty());
    // Two kinds of refusal are kept apart: a number that names no certificate gives
    // CKR_OBJECT_HANDLE_INVALID, while text that is no number, the empty string included, gives
    // CKR_ARGUMENTS_BAD.
    struct Unknown {
        std::string identifier;
        CK_RV rv;
    } unknown[] = {
        {"12345", CKR_OBJECT_HANDLE_INVALID},
        {keyPair, CKR_OBJECT_HANDLE_INVALID},  // a key pair has no certificate to export
        {"", CKR_ARGUMENTS_BAD},
        {"leaf", CKR_ARGUMENTS_BAD},
    };
    for (const Unknown& u : unknown) {
        EXPECT_EQ(zemlor_ExportCertificate(slot, u.identifier, existing), u.rv) << u.identifier;
        // The target exists beforehand and must still hold the seven bytes of "earlier", so a
        // refused export may not truncate it.
        EXPECT_EQ(readFile(existing), (Bytes{'e', 'a', 'r', 'l', 'i', 'e', 'r'})) << u.identifier;
    }
}

TEST_F(Items, CertificateWhoseValueIsNotGiven) {
    // The variable has to be set while the listing reads the token. It is removed again before the
    // first ASSERT, since a failing ASSERT leaves the test at once and would pass the setting on
    // to later tests.
    setenv("CERT_PROXY_HIDE_VALUES", "1", 1);
    add({"--cert", fixture("leaf.der")});
    load(true);
    std::vector<CertificateRecord> records = listAll(slot);
    unsetenv("CERT_PROXY_HIDE_VALUES");
    ASSERT_EQ(records.size(), 1u);
    // The label joins two names with "'s ". With both names empty only the joint is left, and
    // publicKey reads "0", the text an untouched prepared record holds.
    EXPECT_STREQ(records[0].CertificateLabel, "'s ");
    EXPECT_STREQ(records[0].commonName, "");
    EXPECT_STREQ(records[0].publicKey, "0");
    EXPECT_EQ(records[0].PublickeyType, -1);

    setenv("CERT_PROXY_HIDE_VALUES", "1", 1);
    std::string target = dir.file("leaf.cer");
    // The identifier is still good, but the export needs the value itself. The token's refusal
    // reaches the caller as its own code, not as a general failure, and no file is created.
    EXPECT_EQ(zemlor_ExportCertificate(slot, records[0].CertificateID, target),
              CKR_ATTRIBUTE_SENSITIVE);
    unsetenv("CERT_PROXY_HIDE_VALUES");
    EXPECT_FALSE(fileExists(target));
}

TEST_F(Items, DeletingACertificateTakesItsKeyPair) {
    add({"--cert", fixture("rsa2048.pem"), "--key", fixture("rsa2048.key")});
    add({"--cert", fixture("leaf.der"), "--id", "0B"});
    add({"--key", fixture("p256.key"), "--id", "0C"});
    load();
    login();
    // Three objects for the RSA certificate with its pair, one for the leaf certificate and two
    // for the P-256 pair make six.
    ASSERT_EQ(tokenObjects(slot).size(), 6u);

    ASSERT_EQ(zemlor_DeleteCertificate(slot, idOf("RSA 2048 Test").c_str()), CKR_OK);
    // The three objects of the RSA item are gone together. The other certificate and the other
    // pair stay, although they lie on the same token.
    EXPECT_EQ(remaining(),
              (std::vector<std::pair<CK_OBJECT_CLASS, std::string>>{
                  {CKO_CERTIFICATE, "0b"}, {CKO_PUBLIC_KEY, "0c"}, {CKO_PRIVATE_KEY, "0c"}}));
    std::vector<CertificateRecord> records = listAll(slot);
    // Certificates are listed before key pairs, so the leaf is record 0 and the P-256 pair record
    // 1. The deletion that follows relies on that position.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_STREQ(records[0].commonName, "Leaf User");
    EXPECT_STREQ(records[1].CertificateLabel, "-");

    // The key pair record names its two keys.
    ASSERT_EQ(zemlor_DeleteCertificate(slot, records[1].CertificateID), CKR_OK);
    EXPECT_EQ(remaining(),
              (std::vector<std::pair<CK_OBJECT_CLASS, std::string>>{{CKO_CERTIFICATE, "0b"}}));
}

TEST_F(Items, DeletionCountsWhatGoesAndCanKeepTheKeyPair) {
    add({"--cert", fixture("rsa2048.pem"), "--key", fixture("rsa2048.key"), "--id", "0A"});
    add({"--cert", fixture("leaf.der"), "--id", "0B"});
    add({"--key", fixture("p256.key"), "--id", "0C"});
    load();
    login();
    using Objects = std::vector<std::pair<CK_OBJECT_CLASS, std::string>>;
    // This snapshot is what every count-only call is compared with, so it is taken after the
    // login, when the private keys are in sight too.
    const Objects all = remaining();
    ASSERT_EQ(all.size(), 6u);
    const std::string rsa = idOf("RSA 2048 Test");
    auto counted = [&](const char* identifier, uint32_t flags) {
        // The counts start at 99, a number no plan expects, so a field the call forgets to write
        // shows up as wrong and not as a plausible zero.
        ZemlorDeletionCount count{99, 99, 99};
        EXPECT_EQ(zemlor_DeleteItems(slot, identifier, flags, &count), CKR_OK);
        return std::vector<uint32_t>{count.certificates, count.publicKeys, count.privateKeys};
    };
    // For a single item the expected numbers cover that item, and a null identifier means the
    // whole token. Here that is two certificates with two public and two private keys; keeping the
    // keys leaves only {2, 0, 0}.
    struct {
        const char* what;
        const char* identifier;
        uint32_t flags;
        std::vector<uint32_t> want;
    } plans[] = {
        {"one with its pair", rsa.c_str(), 0, {1, 1, 1}},
        {"one keeping its pair", rsa.c_str(), ZEMLOR_DELETE_KEEP_KEYS, {1, 0, 0}},
        {"everything", nullptr, 0, {2, 2, 2}},
        {"every certificate", nullptr, ZEMLOR_DELETE_KEEP_KEYS, {2, 0, 0}},
    };
    for (const auto& p : plans) {
        // ZEMLOR_DELETE_COUNT_ONLY is added to each plan's own flags, so the count answers for the
        // very deletion those flags would make. The token must equal the snapshot after each plan.
        EXPECT_EQ(counted(p.identifier, p.flags | ZEMLOR_DELETE_COUNT_ONLY), p.want) << p.what;
        EXPECT_EQ(remaining(), all) << p.what << ": counting destroyed something";
    }

    // The same request as the second plan, now without the count-only flag: the numbers agree with
    // the forecast, and only the certificate 0a disappears.
    EXPECT_EQ(counted(rsa.c_str(), ZEMLOR_DELETE_KEEP_KEYS), (std::vector<uint32_t>{1, 0, 0}));
    EXPECT_EQ(remaining(), (Objects{{CKO_CERTIFICATE, "0b"},
                                    {CKO_PUBLIC_KEY, "0a"},
                                    {CKO_PUBLIC_KEY, "0c"},
                                    {CKO_PRIVATE_KEY, "0a"},
                                    {CKO_PRIVATE_KEY, "0c"}}));
    // The kept pair is an item of its own; keeping its keys leaves it whole.
    std::vector<CertificateRecord> records = listAll(slot);
    // The leaf certificate, the RSA pair that lost its certificate and the P-256 pair. Type 0 is
    // CKK_RSA and picks out the kept pair, because the leaf has -1 and the P-256 pair 3.
    ASSERT_EQ(records.size(), 3u);
    std::string keptPair;
    for (const CertificateRecord& r : records)
        if (r.PublickeyType == 0) keptPair = r.CertificateID;
    ASSERT_FALSE(keptPair.empty());
    EXPECT_EQ(counted(keptPair.c_str(), ZEMLOR_DELETE_KEEP_KEYS), (std::vector<uint32_t>{0, 0, 0}));
    // One certificate and two pairs are left, so deleting all counts {1, 2, 2}, five objects, and
    // the token is empty.
    EXPECT_EQ(counted(nullptr, 0), (std::vector<uint32_t>{1, 2, 2}));
    EXPECT_TRUE(remaining().empty());
}

TEST_F(Items, DeleteAllTakesEveryListedItemWithALonePrivateKey) {
    add({"--cert", fixture("rsa2048.pem"), "--key", fixture("rsa2048.key")});
    add({"--cert", fixture("p256.pem"), "--key", fixture("p256.key")});
    add({"--key", fixture("p521.key"), "--id", "21"});
    // This is the key of the first certificate again, under another identifier. The listing of
    // four items below shows that it is not joined to that certificate.
    add({"--key", fixture("rsa2048.key"), "--id", "99"});
    load();
    login();
    // --key stores a public and a private key. Destroying the public one leaves a private key
    // alone under 99, so 3 + 3 + 2 + 2 objects become nine.
    for (const TokenObject& o : tokenObjects(slot, CKO_PUBLIC_KEY))
        if (hexText(o.id) == "99") destroyObject(slot, o.handle);
    ASSERT_EQ(tokenObjects(slot).size(), 9u);

    // The private key without public key is listed, so "all" takes it too.
    ASSERT_EQ(listAll(slot).size(), 4u);
    ASSERT_EQ(zemlor_DeleteCertificate(slot, nullptr), CKR_OK);
    EXPECT_EQ(remaining(), (std::vector<std::pair<CK_OBJECT_CLASS, std::string>>{}));
}

TEST_F(Items, KeysWithoutCertificateAreNamedSizedAndDeletedByTheirNumber) {
    add({"--cert", fixture("root-ca.der"), "--id", "0B"});
    add({"--key", fixture("rsa2048.key"), "--id", "0A", "--label", "Signing pair"});
    add({"--key", fixture("p256.key"), "--id", "0C", "--label", ""});
    add({"--key", fixture("p521.key"), "--id", "99", "--label", "Lone key"});
    load();
    login();
    for (const TokenObject& o : tokenObjects(slot, CKO_PUBLIC_KEY))
        if (hexText(o.id) == "99") destroyObject(slot, o.handle);

    struct Expected {
        int32_t kind;
        int32_t type;
        int32_t bits;
    };
    // Keyed by keyLabel, since the order of the items after the certificate is not part of this
    // test. The types are PKCS#11 key type numbers: 0 for RSA, 3 for elliptic curves.
    const std::map<std::string, Expected> expected = {
        {"Signing pair", {ZEMLOR_ITEM_KEY_PAIR, 0, 2048}},
        {"0C", {ZEMLOR_ITEM_KEY_PAIR, 3, 256}},  // no label: its CKA_ID
        {"Lone key", {ZEMLOR_ITEM_PRIVATE_KEY, 3, 521}},
    };
    std::vector<CertificateRecord> records = listAll(slot);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].itemKind, ZEMLOR_ITEM_CERTIFICATE);
    // A certificate without key pair tells its own key's size.
    EXPECT_EQ(records[0].PublickeyType, -1);
    EXPECT_EQ(records[0].PublickeySize, 2048);
    std::string loneId;
    // Record 0 is the certificate, checked above. The others are looked up by label, and an
    // unexpected label stops the test before the iterator is used.
    for (std::size_t i = 1; i < records.size(); ++i) {
        const CertificateRecord& r = records[i];
        auto e = expected.find(r.keyLabel);
        ASSERT_NE(e, expected.end()) << r.keyLabel;
        EXPECT_STREQ(r.CertificateLabel, "-") << r.keyLabel;
        EXPECT_EQ(r.itemKind, e->second.kind) << r.keyLabel;
        EXPECT_EQ(r.PublickeyType, e->second.type) << r.keyLabel;
        EXPECT_EQ(r.PublickeySize, e->second.bits) << r.keyLabel;
        if (r.itemKind == ZEMLOR_ITEM_PRIVATE_KEY) loneId = r.CertificateID;
    }
    // The details of an item come from the listing too.
    CertificateRecord details = preparedRecord();
    zemlor_GetCertificateDetails(slot, loneId, &details);
    EXPECT_STREQ(details.keyLabel, "Lone key");

    // The identifier of a lone private key deletes that one object. The five others stay, the
    // pairs 0a and 0c among them.
    ASSERT_EQ(zemlor_DeleteCertificate(slot, loneId.c_str()), CKR_OK);
    EXPECT_EQ(remaining(),
              (std::vector<std::pair<CK_OBJECT_CLASS, std::string>>{{CKO_CERTIFICATE, "0b"},
                                                                    {CKO_PUBLIC_KEY, "0a"},
                                                                    {CKO_PUBLIC_KEY, "0c"},
                                                                    {CKO_PRIVATE_KEY, "0a"},
                                                                    {CKO_PRIVATE_KEY, "0c"}}));
    EXPECT_EQ(listAll(slot).size(), 3u);

    // Out of the user's sight, the private key is not listed.
    ASSERT_EQ(zemlor_DeleteCertificate(slot, nullptr), CKR_OK);
    add({"--key", fixture("p521.key"), "--id", "98", "--label", "Hidden"});
    // The public key is destroyed while the login still holds. After the logout the token has a
    // private key that the listing cannot see, so it gives no record at all.
    for (const TokenObject& o : tokenObjects(slot, CKO_PUBLIC_KEY)) destroyObject(slot, o.handle);
    zemlor_logout(slot);
    EXPECT_TRUE(listAll(slot).empty());
}

TEST_F(Items, IdentifierThatIsNoNumberDeletesNothing) {
    add({"--cert", fixture("rsa2048.pem"), "--key", fixture("rsa2048.key")});
    load();
    login();
    // A null identifier means everything, so text that is empty or no number must never be treated
    // like null. The object count after each try shows that nothing went.
    for (const char* identifier : {"", "abc", "-1x", " "}) {
        EXPECT_EQ(zemlor_DeleteCertificate(slot, identifier), CKR_ARGUMENTS_BAD) << identifier;
        EXPECT_EQ(tokenObjects(slot).size(), 3u) << identifier;
    }
    // A number that names no item (a stale menu, another token) deletes nothing, and says so.
    EXPECT_EQ(zemlor_DeleteCertificate(slot, "12345"), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(tokenObjects(slot).size(), 3u);
}

namespace {

enum class Who { Nobody, User, Administrator };

// A token with a certificate and its key pair (0a), a CA certificate alone (0b)
// and a key pair alone (0c). `unmarked` names the pairs whose private key is a
// public object, seen without any login.
struct DeletionCase {
    // Also becomes the test's name through the generator at the end, so it has to be unique and
    // made of letters, digits and underscores.
    const char* what;
    Who who;
    const char* item;  // common name of the listed item; null for all
    // Identifiers in lower case, as they are compared with "0a" and "0c" below, not with the
    // upper-case text given to the tool.
    std::vector<std::string> unmarked;
    CK_RV rv;
    std::vector<std::pair<CK_OBJECT_CLASS, std::string>> left;
};

// GoogleTest finds this by argument type and prints the case's name in a failure where it would
// otherwise dump the bytes of the struct.
void PrintTo(const DeletionCase& c, std::ostream* out) {
    *out << c.what;
}

using Objects = std::vector<std::pair<CK_OBJECT_CLASS, std::string>>;
const Objects kAll = {{CKO_CERTIFICATE, "0a"}, {CKO_CERTIFICATE, "0b"}, {CKO_PUBLIC_KEY, "0a"},
                      {CKO_PUBLIC_KEY, "0c"},  {CKO_PRIVATE_KEY, "0a"}, {CKO_PRIVATE_KEY, "0c"}};

// Works on its own copy and keeps the order, so the result of a sorted list stays sorted. Each
// entry of `gone` must be in `objects`, because the result of the search goes to erase()
// unchecked. without(kAll, kCa) leaves five of the six.
Objects without(Objects objects, const Objects& gone) {
    for (const auto& g : gone) objects.erase(std::find(objects.begin(), objects.end(), g));
    return objects;
}

const Objects kPairA = {{CKO_CERTIFICATE, "0a"}, {CKO_PUBLIC_KEY, "0a"}, {CKO_PRIVATE_KEY, "0a"}};
const Objects kPairC = {{CKO_PUBLIC_KEY, "0c"}, {CKO_PRIVATE_KEY, "0c"}};
const Objects kCa = {{CKO_CERTIFICATE, "0b"}};

class DeletionByLogin : public Items, public ::testing::WithParamInterface<DeletionCase> {};

}  // namespace

TEST_P(DeletionByLogin, KeepsKeyPairsWhole) {
    const DeletionCase& c = GetParam();
    // The token is created anew with an administrator PIN that the administrator case can log in
    // with.
    ASSERT_EQ(run({CERT_TAVRIN_TOOL, "create", token, "--label", "Certificates", "--user-pin",
                   kUserPin, "--so-pin", "87654321", "--force"}),
              0);
    // A key listed in c.unmarked is seen without login.
    auto keyOptions = [&](std::vector<std::string> options, const std::string& id) {
        if (std::count(c.unmarked.begin(), c.unmarked.end(), id))
            options.push_back("--visible-key");
        return options;
    };
    add(keyOptions(
        {"--cert", fixture("rsa2048.pem"), "--key", fixture("rsa2048.key"), "--id", "0A"}, "0a"));
    add({"--cert", fixture("root-ca.der"), "--id", "0B"});
    add(keyOptions({"--key", fixture("p256.key"), "--id", "0C"}, "0c"));
    load();
    // The lookup comes before any login, so each case uses an identifier from a listing made as
    // nobody. It has to stay good after the login that follows.
    std::string id = c.item ? idOf(c.item) : std::string();
    ASSERT_TRUE(!c.item || !id.empty());
    uint64_t tries = 0;
    if (c.who == Who::User) login();
    if (c.who == Who::Administrator) {
        ASSERT_EQ(zemlor_login(slot, "87654321", CKU_SO, &tries), CKR_OK);
    }

    EXPECT_EQ(zemlor_DeleteCertificate(slot, c.item ? id.c_str() : nullptr), c.rv);
    // The user logs in after the deletion so that remaining() sees the private keys. Without this
    // a refused deletion would look as if it had destroyed them.
    login();
    EXPECT_EQ(remaining(), c.left);
}

// The cases turn on whether the private key of a pair can be seen. If one cannot, the call is
// refused and nothing goes: with only "0c" visible, deleting all still fails because of 0a. The
// last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeletionByLogin,
    ::testing::Values(
        DeletionCase{"user_certificate_with_keys",
                     Who::User,
                     "RSA 2048 Test",
                     {},
                     CKR_OK,
                     without(kAll, kPairA)},
        DeletionCase{"user_certificate_alone",
                     Who::User,
                     "Velanto Test Root CA",
                     {},
                     CKR_OK,
                     without(kAll, kCa)},
        DeletionCase{"user_key_pair", Who::User, "-", {}, CKR_OK, without(kAll, kPairC)},
        DeletionCase{"user_all", Who::User, nullptr, {}, CKR_OK, {}},
        DeletionCase{"nobody_certificate_with_keys",
                     Who::Nobody,
                     "RSA 2048 Test",
                     {},
                     CKR_USER_NOT_LOGGED_IN,
                     kAll},
        // A CA without keys loses nothing by going without a login.
        DeletionCase{"nobody_certificate_alone",
                     Who::Nobody,
                     "Velanto Test Root CA",
                     {},
                     CKR_OK,
                     without(kAll, kCa)},
        DeletionCase{"nobody_key_pair", Who::Nobody, "-", {}, CKR_USER_NOT_LOGGED_IN, kAll},
        // Nothing goes, the CA neither: one pair would be split.
        DeletionCase{"nobody_all", Who::Nobody, nullptr, {}, CKR_USER_NOT_LOGGED_IN, kAll},
        DeletionCase{"nobody_all_one_private_key_seen",
                     Who::Nobody,
                     nullptr,
                     {"0c"},
                     CKR_USER_NOT_LOGGED_IN,
                     kAll},
        DeletionCase{"nobody_key_pair_private_key_seen",
                     Who::Nobody,
                     "-",
                     {"0c"},
                     CKR_OK,
                     without(kAll, kPairC)},
        DeletionCase{
            "nobody_all_private_keys_seen", Who::Nobody, nullptr, {"0a", "0c"}, CKR_OK, {}},
        // The administrator does not see the user's private objects either.
        DeletionCase{"administrator_certificate_with_keys",
                     Who::Administrator,
                     "RSA 2048 Test",
                     {},
                     CKR_USER_NOT_LOGGED_IN,
                     kAll}),
    [](const ::testing::TestParamInfo<DeletionCase>& p) { return std::string(p.param.what); });
