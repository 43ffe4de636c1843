// A module that refuses one call: the layer answers the module's code, never 0, and the
// token holds exactly what it held before.
#include <algorithm>
#include <functional>
#include <tuple>

#include "cert_test_support.h"

using namespace certtest;

namespace {

constexpr CK_OBJECT_CLASS kAnyClass = ~0UL;

// What the module shows, in a form that compares whole lists.
std::vector<std::tuple<CK_OBJECT_HANDLE, CK_OBJECT_CLASS, Bytes, std::string>> snapshot(
    CK_SLOT_ID slot) {
    std::vector<std::tuple<CK_OBJECT_HANDLE, CK_OBJECT_CLASS, Bytes, std::string>> objects;
    for (const TokenObject& o : tokenObjects(slot))
        objects.emplace_back(o.handle, o.objectClass, o.id, o.label);
    std::sort(objects.begin(), objects.end());
    return objects;
}

class Faults : public TavrinTest {
  protected:
    void SetUp() override {
        TavrinTest::SetUp();
        // A certificate with its key pair, a CA certificate alone and a key pair alone.
        add({"--cert", fixture("rsa2048.pem"), "--key", fixture("rsa2048.key"), "--id", "0a"});
        add({"--cert", fixture("root-ca.pem"), "--id", "0b"});
        add({"--key", fixture("p256.key"), "--id", "0c"});
        load(true);
        login();
    }
    void TearDown() override {
        proxy.clearFault();
        zemlor_FinalImportCert();
        TavrinTest::TearDown();
    }
    // The identifier the listing gives the item whose common name or key size is this.
    std::string listedId(const std::string& commonName) {
        for (const CertificateRecord& r : listAll(slot))
            if (commonName == r.commonName || (commonName.empty() && r.PublickeyType == 3))
                return r.CertificateID;
        ADD_FAILURE() << "not listed: " << commonName;
        return "";
    }

  public:
    CK_RV import(const char* file) {
        const Bytes content = readFile(fixture(file));
        CK_RV rv = zemlor_InitImportCert(content, kPassword, nullptr);
        return rv != CKR_OK ? rv : zemlor_ImportCert(slot, kPassword, 0, false);
    }
    CK_RV request(const std::string& item) {
        return zemlor_CreateCertificateRequest(slot, item, "Request", "", "", dir.file("x.csr"));
    }

  protected:
    ProxyModule proxy;
};

struct FaultCase {
    const char* what;
    const char* call;
    CK_RV code;
    CK_OBJECT_CLASS objectClass;
    // The operation, given the identifiers it needs; answers the layer's code.
    std::function<CK_RV(Faults&, CK_SLOT_ID, const std::string& item)> operation;
    const char* item;  // common name of the item to work on ("" the key pair alone)
};

class FaultTable : public Faults, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTable, AnswersTheModulesCodeAndLeavesTheTokenAsItWas) {
    const FaultCase& c = GetParam();
    const std::string item = listedId(c.item);
    const auto before = snapshot(slot);
    ASSERT_EQ(before.size(), 6u);
    proxy.fail(c.call, c.code, c.objectClass);
    CK_RV rv = c.operation(*this, slot, item);
    proxy.clearFault();
    EXPECT_EQ(rv, c.code);
    login();  // seen as before: a failed login has ended the user's
    EXPECT_EQ(snapshot(slot), before);
    // The next listing shows all that is still there.
    EXPECT_EQ(listAll(slot).size(), 3u);
}

CK_RV deleteOne(Faults&, CK_SLOT_ID slot, const std::string& item) {
    return zemlor_DeleteCertificate(slot, item.c_str());
}
CK_RV deleteAll(Faults&, CK_SLOT_ID slot, const std::string&) {
    return zemlor_DeleteCertificate(slot, nullptr);
}
CK_RV exportOne(Faults&, CK_SLOT_ID slot, const std::string& item) {
    return zemlor_ExportCertificate(slot, item, "/nonexistent-folder/x.cer");
}
CK_RV requestOne(Faults& test, CK_SLOT_ID, const std::string& item) {
    return test.request(item);
}
CK_RV importLeaf(Faults& test, CK_SLOT_ID, const std::string&) {
    return test.import("leaf-chain.p12");
}
CK_RV login(Faults&, CK_SLOT_ID slot, const std::string&) {
    uint64_t tries = 0;
    return zemlor_login(slot, kUserPin, CKU_USER, &tries);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FaultTable,
    ::testing::Values(
        FaultCase{"destroy refused", "C_DestroyObject", CKR_ACTION_PROHIBITED, kAnyClass, deleteOne,
                  "RSA 2048 Test"},
        FaultCase{"destroy of a lone certificate", "C_DestroyObject", CKR_TOKEN_WRITE_PROTECTED,
                  kAnyClass, deleteOne, "Velanto Test Root CA"},
        FaultCase{"destroy of a key pair", "C_DestroyObject", CKR_USER_NOT_LOGGED_IN, kAnyClass,
                  deleteOne, ""},
        FaultCase{"destroy of everything", "C_DestroyObject", CKR_DEVICE_REMOVED, kAnyClass,
                  deleteAll, ""},
        FaultCase{"read during deletion", "C_GetAttributeValue", CKR_DEVICE_ERROR, kAnyClass,
                  deleteOne, "RSA 2048 Test"},
        FaultCase{"search during deletion", "C_FindObjects", CKR_DEVICE_ERROR, kAnyClass, deleteAll,
                  ""},
        FaultCase{"read during export", "C_GetAttributeValue", CKR_DEVICE_REMOVED, kAnyClass,
                  exportOne, "RSA 2048 Test"},
        FaultCase{"search during request", "C_FindObjects", CKR_DEVICE_REMOVED, kAnyClass,
                  requestOne, "RSA 2048 Test"},
        FaultCase{"certificate refused", "C_CreateObject", CKR_DEVICE_MEMORY, CKO_CERTIFICATE,
                  importLeaf, ""},
        FaultCase{"private key refused", "C_CreateObject", CKR_TEMPLATE_INCONSISTENT,
                  CKO_PRIVATE_KEY, importLeaf, ""},
        FaultCase{"public key refused", "C_CreateObject", CKR_DEVICE_MEMORY, CKO_PUBLIC_KEY,
                  importLeaf, ""},
        FaultCase{"search during import", "C_FindObjectsInit", CKR_DEVICE_ERROR, kAnyClass,
                  importLeaf, ""},
        FaultCase{"login on a removed token", "C_Login", CKR_DEVICE_REMOVED, kAnyClass, login, ""}),
    [](const ::testing::TestParamInfo<FaultCase>& test) {
        std::string name = test.param.what;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// The certificate is already on the token under another identifier: the replacing
// import writes new keys, a new copy of it and then removes the old copy. When the old
// copy cannot go, everything this import wrote goes again and the old copy stays.
TEST_F(Faults, ImportThatCannotReplaceTheOldCopyIsUndone) {
    add({"--cert", fixture("p256.pem"), "--id", "0d"});
    zemlor_fini();
    load(true);
    login();
    const auto before = snapshot(slot);
    ASSERT_EQ(before.size(), 7u);
    const Bytes content = readFile(fixture("p256.p12"));
    ASSERT_EQ(zemlor_InitImportCert(content, kPassword, nullptr), CKR_OK);
    // Only the first destruction, that of the old copy, is refused.
    proxy.fail("C_DestroyObject", CKR_ACTION_PROHIBITED, kAnyClass, 1);
    EXPECT_EQ(zemlor_ImportCert(slot, kPassword, 0, true), CKR_ACTION_PROHIBITED);
    proxy.clearFault();
    EXPECT_EQ(snapshot(slot), before);
}

// A token pulled out midway: each object already gone leaves the rest as a listing shows it,
// never a private key that no item holds.
TEST_F(Faults, DeletionStoppedMidwayLeavesWhatTheListShows) {
    const std::string item = listedId("RSA 2048 Test");
    struct {
        unsigned long destroyed;
        std::vector<CK_OBJECT_CLASS> left;
    } stops[] = {{0, {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}},
                 {1, {CKO_CERTIFICATE, CKO_PUBLIC_KEY}},
                 {2, {CKO_CERTIFICATE}}};
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.destroyed);
        for (const TokenObject& o : tokenObjects(slot)) destroyObject(slot, o.handle);
        add({"--cert", fixture("rsa2048.pem"), "--key", fixture("rsa2048.key"), "--id", "0a"});
        zemlor_fini();
        load(true);
        login();
        proxy.fail("C_DestroyObject", CKR_DEVICE_REMOVED, kAnyClass);
        proxy.skip(stop.destroyed);
        EXPECT_EQ(zemlor_DeleteCertificate(slot, item.c_str()), CKR_DEVICE_REMOVED);
        proxy.clearFault();
        std::vector<CK_OBJECT_CLASS> left;
        for (const TokenObject& o : tokenObjects(slot)) left.push_back(o.objectClass);
        std::sort(left.begin(), left.end());
        std::vector<CK_OBJECT_CLASS> want = stop.left;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(left, want);
        std::vector<CertificateRecord> records = listAll(slot);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_STREQ(records[0].commonName, "RSA 2048 Test");
    }
}

// A module that reports lengths no memory holds makes the layer's reads throw; the
// layer answers a code, and the session it opened for the operation is closed.
TEST_F(Faults, ExceptionsBecomeCodesAndOwnSessionsAreClosed) {
    const std::string item = listedId("RSA 2048 Test");
    const auto before = snapshot(slot);
    proxy.reset();
    proxy.hugeLengths(true);
    CK_ULONG count = 0;
    std::vector<CertificateRecord> records(ZEMLOR_DEFAULT_CERT_RECORDS, preparedRecord());
    std::vector<CK_RV> answers = {
        zemlor_ExportCertificate(slot, item, dir.file("x.cer")),
        zemlor_DeleteCertificate(slot, item.c_str()),
        zemlor_GetCertificatesAttribute(slot, records.data(), &count),
        zemlor_CreateCertificateRequest(slot, item, "Request", "", "", dir.file("x.csr")),
        // The new pair cannot be read back: it goes again.
        zemlor_GenerateKeyPair(slot, ZEMLOR_KEYPAIR_EC_P256, "thrown", 2, nullptr),
    };
    proxy.hugeLengths(false);
    for (CK_RV rv : answers) EXPECT_TRUE(rv == CKR_HOST_MEMORY || rv == CKR_GENERAL_ERROR) << rv;
    EXPECT_EQ(proxy.count("C_OpenSession"), 3u);
    EXPECT_EQ(proxy.count("C_CloseSession"), 3u);
    EXPECT_FALSE(fileExists(dir.file("x.cer")));
    EXPECT_FALSE(fileExists(dir.file("x.csr")));
    EXPECT_EQ(snapshot(slot), before);
}

TEST_F(Faults, LoginReplacingTheKeptSessionClosesIt) {
    proxy.reset();
    login();
    login();
    // Each login opens a session of its own and closes the one it replaces.
    EXPECT_EQ(proxy.count("C_OpenSession"), 2u);
    EXPECT_EQ(proxy.count("C_CloseSession"), 2u);
}

}  // namespace
