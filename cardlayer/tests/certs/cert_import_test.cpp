/*
 * Imports PKCS#12 files and plain certificates through the layer, then reads the token's objects
 * back to see what was written, kept, replaced or undone. The usual order is load, login,
 * zemlor_InitImportCert with the file's bytes, zemlor_PlanImportCert where the effect is to be
 * known beforehand, and zemlor_ImportCert. The layer keeps the opened file between these calls, so
 * one init can serve several plans and imports until zemlor_FinalImportCert drops it. Snapshots
 * that include object handles show whether a refused import left the token alone. A second fixture
 * puts a proxy module in between, to refuse creations and to record the calls made.
 */
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <thread>
#include <tuple>

#include "cert_test_support.h"

using namespace certtest;

namespace {

// An attribute that cannot be read fails the test here, so a caller that expects false is not
// satisfied by a missing attribute.
bool flag(CK_SLOT_ID slot, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    Bytes value;
    EXPECT_TRUE(readAttribute(slot, object, type, value)) << std::hex << type;
    return value.size() == 1 && value[0] != CK_FALSE;
}

// A PKCS#12 file made here, for certificates the fixtures have no file of.
Bytes makePkcs12(const std::string& certificatePem, const std::string& keyPem) {
    // A file that does not open leaves a null pointer, which is passed on to pkcs12Of; the caller
    // checks that the result is not empty.
    FILE* c = fopen(certificatePem.c_str(), "r");
    FILE* k = fopen(keyPem.c_str(), "r");
    X509* certificate = c ? PEM_read_X509(c, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = k ? PEM_read_PrivateKey(k, nullptr, nullptr, nullptr) : nullptr;
    if (c) fclose(c);
    if (k) fclose(k);
    Bytes out = pkcs12Of(key, certificate, "made");
    // The key and certificate stay owned here while the file is built. Both free functions accept
    // null, so a failed read needs no branch of its own.
    EVP_PKEY_free(key);
    X509_free(certificate);
    return out;
}

class Import : public TavrinTest {
  protected:
    // The import the layer still holds is dropped before the base fixture takes its set-up down,
    // also when a test stopped at a failed assertion.
    void TearDown() override {
        zemlor_FinalImportCert();
        TavrinTest::TearDown();
    }
    // A refusal by init is returned at once, so the code may come from either call. The import is
    // left open afterwards: callers can plan or import again without a new init, and call
    // zemlor_FinalImportCert when done.
    CK_RV importFile(const Bytes& file, int option = 0, bool replace = false) {
        CK_RV rv = zemlor_InitImportCert(file, kPassword, nullptr);
        if (rv != CKR_OK) return rv;
        return zemlor_ImportCert(slot, kPassword, option, replace);
    }
    // Every object with its handle, class, identifier and label, in the module's order.
    std::vector<std::tuple<CK_OBJECT_HANDLE, CK_OBJECT_CLASS, Bytes, std::string>> snapshot() {
        // The handle is part of the entry, so an object destroyed and written again under a new
        // handle shows up even if its identifier and label are the same.
        std::vector<std::tuple<CK_OBJECT_HANDLE, CK_OBJECT_CLASS, Bytes, std::string>> out;
        for (const TokenObject& o : tokenObjects(slot))
            out.emplace_back(o.handle, o.objectClass, o.id, o.label);
        return out;
    }
    std::size_t count(CK_OBJECT_CLASS c) { return tokenObjects(slot, c).size(); }
    void clearToken() {
        for (const TokenObject& o : tokenObjects(slot)) destroyObject(slot, o.handle);
    }
    // The pointer leads into the caller's vector and holds as long as that vector is unchanged.
    // The first match wins; no match gives null.
    const TokenObject* ofClass(const std::vector<TokenObject>& objects, CK_OBJECT_CLASS c) {
        for (const TokenObject& o : objects)
            if (o.objectClass == c) return &o;
        return nullptr;
    }
};

}  // namespace

TEST_F(Import, Pkcs12GivesThreeObjectsOfOneIdentifierAndLabel) {
    load();
    login();
    // One row per file, with the certificate expected out of it. Key type 0 goes with the RSA
    // files and 3 with the EC ones, as CKK_RSA and CKK_EC have it.
    struct Case {
        const char* file;
        const char* certificate;
        const char* label;
        int32_t keyType;
        int32_t keySize;
    } cases[] = {
        // The file's friendly name.
        {"rsa2048.p12", "rsa2048.der", "rsa2048", 0, 2048},
        {"rsa2048-legacy.p12", "rsa2048.der", "rsa2048", 0, 2048},
        {"p256.p12", "p256.der", "p256", 3, 256},
        {"p256-legacy.p12", "p256.der", "p256", 3, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The legacy file holds the same certificate as the row before it. Left on the token, that
        // one would turn this import into a refusal.
        clearToken();
        ASSERT_EQ(importFile(readFile(fixture(c.file))), CKR_OK);
        std::vector<TokenObject> objects = tokenObjects(slot);
        ASSERT_EQ(objects.size(), 3u);
        Bytes der = readFile(fixture(c.certificate));
        // The expected identifier is worked out from the certificate's public key, not taken from
        // the file. Sharing it is what ties the certificate and both keys together.
        Bytes id = sha1(publicKeyIdSource(der));
        for (const TokenObject& o : objects) {
            EXPECT_EQ(o.id, id);
            EXPECT_EQ(o.label, c.label);
        }
        const TokenObject* certificate = ofClass(objects, CKO_CERTIFICATE);
        const TokenObject* publicKey = ofClass(objects, CKO_PUBLIC_KEY);
        ASSERT_TRUE(certificate && publicKey && ofClass(objects, CKO_PRIVATE_KEY));
        Bytes value;
        ASSERT_TRUE(readAttribute(slot, certificate->handle, CKA_VALUE, value));
        EXPECT_EQ(value, der);
        ASSERT_TRUE(readAttribute(slot, certificate->handle, CKA_SUBJECT, value));
        EXPECT_EQ(value, derSubject(der));
        ASSERT_TRUE(readAttribute(slot, certificate->handle, CKA_ISSUER, value));
        EXPECT_EQ(value, derIssuer(der));
        if (c.keyType == 3) {
            ASSERT_TRUE(readAttribute(slot, publicKey->handle, CKA_EC_POINT, value));
            // 67 bytes are a two-byte OCTET STRING header and a 65-byte point: one form byte, then
            // 32 bytes for each P-256 coordinate.
            ASSERT_EQ(value.size(), 67u);
            EXPECT_EQ(value[0], 0x04);  // OCTET STRING
            EXPECT_EQ(value[1], 65);
            EXPECT_EQ(value[2], 0x04);  // uncompressed point
        }

        std::vector<CertificateRecord> records = listAll(slot);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].PublickeyType, c.keyType);
        EXPECT_EQ(records[0].PublickeySize, c.keySize);

        // The same file again writes nothing unless asked to replace; replaced, it is there
        // once.
        const auto imported = snapshot();
        // No new init is needed: the file opened by importFile above is still held by the layer.
        ASSERT_EQ(zemlor_ImportCert(slot, kPassword, 0, false), CKR_VENDOR_IMPORT_PRESENT);
        EXPECT_EQ(snapshot(), imported);
        ASSERT_EQ(zemlor_ImportCert(slot, kPassword, 0, true), CKR_OK);
        // Three again, not six: the old certificate and both old keys went when the new ones came.
        EXPECT_EQ(tokenObjects(slot).size(), 3u);
        EXPECT_EQ(count(CKO_PRIVATE_KEY), 1u);
        zemlor_FinalImportCert();
    }
}

// The token starts with the root alone, so the import has to tell an authority that is already
// stored from one that is missing.
TEST_F(Import, Pkcs12BringsTheCertificationPathItsTokenLacks) {
    add({"--cert", fixture("root-ca.der")});
    load();
    login();
    ASSERT_EQ(tokenObjects(slot).size(), 1u);
    ASSERT_EQ(importFile(readFile(fixture("leaf-chain.p12"))), CKR_OK);
    std::vector<TokenObject> objects = tokenObjects(slot);
    // The leaf with its keys, and the intermediate CA; the root was there already.
    ASSERT_EQ(objects.size(), 5u);
    std::vector<TokenObject> certificates = tokenObjects(slot, CKO_CERTIFICATE);
    ASSERT_EQ(certificates.size(), 3u);
    Bytes intermediate = readFile(fixture("intermediate-ca.der"));
    bool found = false;
    for (const TokenObject& o : certificates) {
        Bytes value;
        ASSERT_TRUE(readAttribute(slot, o.handle, CKA_VALUE, value));
        // The intermediate is recognised by its value, which leaves its identifier and label free
        // to be checked below.
        if (value != intermediate) continue;
        found = true;
        // An authority is filed under its own public key's hash, not under the leaf's identifier,
        // so it does not pass for the certificate of the leaf's key.
        EXPECT_EQ(o.id, sha1(publicKeyIdSource(intermediate)));
        EXPECT_EQ(o.label, "Velanto Test Intermediate CA") << "its subject's common name";
    }
    EXPECT_TRUE(found) << "the intermediate CA was not stored";

    std::vector<CertificateRecord> records = listAll(slot);
    ASSERT_EQ(records.size(), 3u);
    const CertificateRecord* leaf = nullptr;
    for (const CertificateRecord& r : records)
        if (std::string(r.commonName) == "Leaf User") leaf = &r;
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->PublickeyType, 3);
    // The path is ordered from the root down: index 0 is the root, index 1 the intermediate. The
    // length of 3 counts the leaf as well.
    ASSERT_EQ(leaf->certificationPathLength, 3);
    EXPECT_STREQ(leaf->certificationPath[0], "Velanto Test Root CA");
    EXPECT_STREQ(leaf->certificationPath[1], "Velanto Test Intermediate CA");

    ASSERT_EQ(zemlor_ImportCert(slot, kPassword, 0, false), CKR_VENDOR_IMPORT_PRESENT);
    EXPECT_EQ(tokenObjects(slot).size(), 5u) << "the same file again wrote something";
}

TEST_F(Import, OnlyTheCertificatesOwnPathIsStored) {
    load();
    login();
    // The leaf and its two authorities travel with 300 certificates that have no place in its
    // path.
    const Bytes crowded = leafChainWithStrangers(300);
    ASSERT_FALSE(crowded.empty());
    ImportFileInfo info;
    // Init alone already describes the file: the two authorities of the path are counted apart
    // from the 300 strangers left out.
    ASSERT_EQ(zemlor_InitImportCert(crowded, kPassword, &info), CKR_OK);
    EXPECT_EQ(info.kind, ZEMLOR_IMPORT_PKCS12);
    EXPECT_TRUE(info.withKey);
    EXPECT_EQ(info.name, "Leaf User");
    EXPECT_EQ(info.authorities, 2);
    EXPECT_EQ(info.leftOut, 300);
    ImportPlan plan;
    ASSERT_EQ(zemlor_PlanImportCert(slot, &plan), CKR_OK);
    EXPECT_FALSE(plan.present);
    EXPECT_EQ(plan.authoritiesWritten, 2);
    ASSERT_EQ(zemlor_ImportCert(slot, kPassword, 0, false), CKR_OK);
    // The leaf and its two authorities make three; none of the 300 others reached the token.
    EXPECT_EQ(count(CKO_CERTIFICATE), 3u);
    EXPECT_EQ(listAll(slot).size(), 3u);
}

// The file's certificate or key already on the token, under the identifiers another
// program gave them: keep writes nothing, replace leaves one set and no orphan.
TEST_F(Import, WhatIsThereIsKeptOrReplacedWhole) {
    // replacedNames is the number of certificates the plan names as going, replacedKeyPairs the
    // number of key pairs. A key pair without a certificate gives no name, hence 0 and 1 in the
    // second row.
    struct Case {
        const char* what;
        std::vector<std::string> objects;  // for the token's tool
        std::size_t replacedNames;
        int replacedKeyPairs;
    } cases[] = {
        {"certificate and key pair under 01",
         {"--cert", fixture("rsa2048.der"), "--key", fixture("rsa2048.key"), "--id", "01"},
         1,
         1},
        {"key pair alone", {"--key", fixture("rsa2048.key"), "--id", "02"}, 0, 1},
        {"certificate alone", {"--cert", fixture("rsa2048.der"), "--id", "0B"}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The token's own tool writes these objects before the module is loaded, under identifiers
        // that differ from the hash the layer would choose.
        add(c.objects);
        load();
        login();
        ImportFileInfo info;
        ASSERT_EQ(zemlor_InitImportCert(readFile(fixture("rsa2048.p12")), kPassword, &info),
                  CKR_OK);
        ImportPlan plan;
        ASSERT_EQ(zemlor_PlanImportCert(slot, &plan), CKR_OK);
        EXPECT_TRUE(plan.present);
        EXPECT_EQ(plan.replaced.size(), c.replacedNames);
        EXPECT_EQ(plan.replacedKeyPairs, c.replacedKeyPairs);

        const auto before = snapshot();
        // One matching part is enough for a refusal: the second row has just the keys on the token
        // and the third just the certificate.
        EXPECT_EQ(zemlor_ImportCert(slot, kPassword, 0, false), CKR_VENDOR_IMPORT_PRESENT);
        EXPECT_EQ(snapshot(), before);

        ASSERT_EQ(zemlor_ImportCert(slot, kPassword, 0, true), CKR_OK);
        std::vector<TokenObject> after = tokenObjects(slot);
        ASSERT_EQ(after.size(), 3u);
        const Bytes id = sha1(publicKeyIdSource(readFile(fixture("rsa2048.der"))));
        for (const TokenObject& o : after) {
            EXPECT_EQ(o.id, id);
            // No old handle survives, so replacing means writing new objects rather than
            // relabelling the old ones. In the second row two objects go and three come.
            for (const auto& old : before) EXPECT_NE(o.handle, std::get<0>(old));
        }
        EXPECT_EQ(count(CKO_CERTIFICATE), 1u);
        EXPECT_EQ(count(CKO_PRIVATE_KEY), 1u);
        EXPECT_EQ(count(CKO_PUBLIC_KEY), 1u);
        std::vector<CertificateRecord> records = listAll(slot);
        ASSERT_EQ(records.size(), 1u);
        // Type 0 shows that the listing joined the certificate with its RSA key; a certificate
        // without a key is listed with -1.
        EXPECT_EQ(records[0].PublickeyType, 0);
        // A fresh token for the next case.
        zemlor_FinalImportCert();
        // The module is shut down before its token file is removed and made anew. The next turn
        // then adds its objects to an empty token and loads again.
        zemlor_fini();
        std::filesystem::remove(token);
        ASSERT_EQ(run({CERT_TAVRIN_TOOL, "create", token, "--label", "Certificates", "--user-pin",
                       kUserPin}),
                  0);
    }
}

// In these rows option 1 turns the flag on and option 2 turns it off, whatever the file. Option 0
// depends on the file: on for the plain RSA file, off for the certificate limited to signing and
// off for the EC key.
TEST_F(Import, UsageFlagsFollowTheKeyContainerOption) {
    load();
    login();
    const Bytes rsa = readFile(fixture("rsa2048.p12"));
    const Bytes signOnly = makePkcs12(fixture("ku-sign-nonrep.pem"), fixture("rsa2048.key"));
    const Bytes ec = readFile(fixture("p256.p12"));
    // Stops here if the file could not be made, before the table uses it.
    ASSERT_FALSE(signOnly.empty());
    struct Case {
        // Points at one of the three local files above, which have to outlive the table; the
        // address also serves to tell the EC rows from the RSA ones.
        const Bytes* file;
        const char* what;
        int option;
        bool flag;  // encryption flag of an RSA key, derive flag of an EC key
    } cases[] = {
        {&rsa, "rsa", 0, true},
        {&rsa, "rsa", 1, true},
        {&rsa, "rsa", 2, false},
        {&signOnly, "sign only", 0, false},
        {&signOnly, "sign only", 1, true},
        {&ec, "ec", 0, false},
        {&ec, "ec", 1, true},
        {&ec, "ec", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " option " + std::to_string(c.option));
        // Several rows bring the same key, which would be refused as already present if the last
        // row's objects were still there.
        clearToken();
        ASSERT_EQ(importFile(*c.file, c.option), CKR_OK);
        std::vector<TokenObject> objects = tokenObjects(slot);
        const TokenObject* publicKey = ofClass(objects, CKO_PUBLIC_KEY);
        const TokenObject* privateKey = ofClass(objects, CKO_PRIVATE_KEY);
        ASSERT_TRUE(publicKey && privateKey);
        // Signing and verifying stay on in all rows, also where the option turns everything else
        // off.
        EXPECT_TRUE(flag(slot, privateKey->handle, CKA_SIGN));
        EXPECT_TRUE(flag(slot, publicKey->handle, CKA_VERIFY));
        // The private key never leaves the token, whatever the token's defaults.
        EXPECT_TRUE(flag(slot, privateKey->handle, CKA_PRIVATE));
        EXPECT_TRUE(flag(slot, privateKey->handle, CKA_SENSITIVE));
        EXPECT_FALSE(flag(slot, privateKey->handle, CKA_EXTRACTABLE));
        EXPECT_FALSE(flag(slot, privateKey->handle, CKA_SIGN_RECOVER));
        EXPECT_FALSE(flag(slot, publicKey->handle, CKA_VERIFY_RECOVER));
        if (c.file == &ec) {
            EXPECT_EQ(flag(slot, privateKey->handle, CKA_DERIVE), c.flag);
            EXPECT_EQ(flag(slot, publicKey->handle, CKA_DERIVE), c.flag);
            // An EC key neither encrypts nor wraps, whatever the option.
            EXPECT_FALSE(flag(slot, privateKey->handle, CKA_DECRYPT));
            EXPECT_FALSE(flag(slot, privateKey->handle, CKA_UNWRAP));
            EXPECT_FALSE(flag(slot, publicKey->handle, CKA_ENCRYPT));
            EXPECT_FALSE(flag(slot, publicKey->handle, CKA_WRAP));
        } else {
            EXPECT_FALSE(flag(slot, privateKey->handle, CKA_DERIVE));
            // For RSA the four flags move together: encrypt and wrap on the public key, decrypt
            // and unwrap on the private one.
            EXPECT_EQ(flag(slot, publicKey->handle, CKA_ENCRYPT), c.flag);
            EXPECT_EQ(flag(slot, publicKey->handle, CKA_WRAP), c.flag);
            EXPECT_EQ(flag(slot, privateKey->handle, CKA_DECRYPT), c.flag);
            EXPECT_EQ(flag(slot, privateKey->handle, CKA_UNWRAP), c.flag);
        }
        zemlor_FinalImportCert();
    }
}

TEST_F(Import, PasswordIsCheckedAtInitAndAgainAtImport) {
    load();
    login();
    const Bytes file = readFile(fixture("rsa2048.p12"));
    ImportFileInfo info;
    // The wrong password is refused, but the file is recognised and stays held by the layer, so
    // the right password at import is enough without another init.
    EXPECT_EQ(zemlor_InitImportCert(file, "wrong", &info), CKR_VENDOR_IMPORT_PASSWORD);
    EXPECT_EQ(info.kind, ZEMLOR_IMPORT_PKCS12);
    ImportPlan plan;
    // Until the file has been opened there is nothing to compare with the token, so the plan gives
    // the password code too.
    EXPECT_EQ(zemlor_PlanImportCert(slot, &plan), CKR_VENDOR_IMPORT_PASSWORD);
    EXPECT_EQ(zemlor_ImportCert(slot, kPassword, 0, false), CKR_OK);
    EXPECT_EQ(tokenObjects(slot).size(), 3u);

    // Without this the second half could not show that its failed import wrote nothing.
    clearToken();
    EXPECT_EQ(zemlor_InitImportCert(file, "", nullptr), CKR_VENDOR_IMPORT_PASSWORD);
    EXPECT_EQ(zemlor_ImportCert(slot, "still wrong", 0, false), CKR_VENDOR_IMPORT_PASSWORD);
    EXPECT_TRUE(tokenObjects(slot).empty());
}

// Whatever the name said, the content decides; what is neither is refused, and so is what
// only looks like one.
TEST_F(Import, FilesAreKnownByTheirContent) {
    load();
    login();
    Bytes withTrailingByte = readFile(fixture("leaf.der"));
    withTrailingByte.push_back(0);
    // One byte over the limit. It is filled with 0x30, the tag that opens a DER SEQUENCE, and the
    // code expected is the one for length, not the one for bad content.
    const Bytes tooLarge(ZEMLOR_IMPORT_MAX_BYTES + 1, 0x30);
    struct Case {
        const char* what;
        Bytes content;
        CK_RV init;
        int32_t kind;
    } cases[] = {
        {"DER certificate", readFile(fixture("leaf.der")), CKR_OK, ZEMLOR_IMPORT_CERTIFICATE},
        {"PEM certificate", readFile(fixture("rsa2048.pem")), CKR_OK, ZEMLOR_IMPORT_CERTIFICATE},
        {"PKCS#12", readFile(fixture("p256-legacy.p12")), CKR_OK, ZEMLOR_IMPORT_PKCS12},
        {"private key", readFile(fixture("rsa2048.key")), CKR_DATA_INVALID, 0},
        {"empty", {}, CKR_DATA_INVALID, 0},
        {"cut DER", {0x30, 0x82}, CKR_DATA_INVALID, 0},
        {"text", {'z', 'z'}, CKR_DATA_INVALID, 0},
        {"trailing byte", withTrailingByte, CKR_DATA_INVALID, 0},
        {"over the limit", tooLarge, CKR_DATA_LEN_RANGE, 0},
    };
    // The fixed rows are copied into a vector because the rows for inexact DER are made at run
    // time.
    std::vector<Case> table(std::begin(cases), std::end(cases));
    // What is not exactly DER is refused, in a PEM file too.
    const auto notDer = notExactlyDer(readFile(fixture("leaf.der")));
    // The table keeps bare pointers to these names. A deque does not move its elements when one is
    // added at the end, while a growing vector could leave those pointers dangling.
    std::deque<std::string> names;
    for (const auto& [what, bytes] : notDer) {
        // This name's pointer leads into notDer, which is why that list is kept in a variable of
        // its own until the loop over the table is done.
        table.push_back({what.c_str(), bytes, CKR_DATA_INVALID, 0});
        std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), BIO_free);
        ASSERT_GT(PEM_write_bio(pem.get(), "CERTIFICATE", "", bytes.data(),
                                static_cast<long>(bytes.size())),
                  0);
        // The pointer leads into the BIO's own memory, which is freed at the end of this turn; the
        // row below therefore takes a copy of the bytes.
        char* text = nullptr;
        const long length = BIO_get_mem_data(pem.get(), &text);
        names.push_back("PEM, " + what);
        table.push_back({names.back().c_str(), Bytes(text, text + length), CKR_DATA_INVALID, 0});
    }
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        ImportFileInfo info;
        EXPECT_EQ(zemlor_InitImportCert(c.content, kPassword, &info), c.init);
        EXPECT_EQ(info.kind, c.kind);
        // After a refused init the import has no file to work on and answers CKR_DATA_INVALID,
        // also in the row where init itself answered CKR_DATA_LEN_RANGE.
        if (c.init != CKR_OK) {
            EXPECT_EQ(zemlor_ImportCert(slot, kPassword, 0, false), CKR_DATA_INVALID);
        }
        zemlor_FinalImportCert();
    }
    // Accepted files were opened but not imported, and the refused ones had nothing to write.
    EXPECT_TRUE(tokenObjects(slot).empty());
}

// Copies of a certificate that OpenSSL would still read but that are not exactly DER are read
// by no path of the layer: listed without details, no SSH line made from them, and an import
// of that certificate's PKCS#12 file finds nothing of its own on the token.
TEST_F(Import, CertificatesNotExactlyDerAreReadByNoPath) {
    load();
    login();
    const auto notDer = notExactlyDer(readFile(fixture("rsa2048.der")));
    unsigned char id = 1;
    // The second identifier byte counts up from 1, giving BD01, BD02 and so on, so that each copy
    // is listed as an item of its own.
    for (const auto& copy : notDer) createCertificateObject(slot, copy.second, {0xBD, id++});
    CK_RV rv = CKR_GENERAL_ERROR;
    // Listing must succeed with one record per copy: an unreadable certificate is shown without
    // details, neither dropped nor turned into an error.
    std::vector<CertificateRecord> records = listAll(slot, &rv);
    ASSERT_EQ(rv, CKR_OK);
    ASSERT_EQ(records.size(), notDer.size());
    for (const CertificateRecord& record : records) {
        SCOPED_TRACE(record.CertificateID);
        EXPECT_STREQ(record.commonName, "");
        EXPECT_EQ(record.certificateKeyType, -1);
        CertificateRecord details = preparedRecord();
        // The answer's code is not looked at; what counts is that no name was read out of the
        // copy.
        zemlor_GetCertificateDetails(slot, record.CertificateID, &details);
        EXPECT_STREQ(details.commonName, "");
        std::string line;
        EXPECT_NE(zemlor_SshPublicKey(slot, record.CertificateID, &line), CKR_OK) << line;
    }
    ImportFileInfo info;
    ASSERT_EQ(zemlor_InitImportCert(readFile(fixture("rsa2048.p12")), kPassword, &info), CKR_OK);
    ImportPlan plan;
    ASSERT_EQ(zemlor_PlanImportCert(slot, &plan), CKR_OK);
    EXPECT_FALSE(plan.present);
    // Init has already opened the file with its password, so an empty one is accepted here.
    EXPECT_EQ(zemlor_ImportCert(slot, "", 0, false), CKR_OK);
    records = listAll(slot, &rv);
    ASSERT_EQ(rv, CKR_OK);
    // Exactly one record has the name: the certificate just imported. The inexact copies are still
    // on the token but stay nameless.
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const CertificateRecord& r) {
                                return std::string(r.commonName) == "RSA 2048 Test";
                            }),
              1);
}

TEST_F(Import, PlainCertificates) {
    // This key pair waits for the certificate imported further down; the root CA that comes first
    // has nothing to do with it.
    add({"--key", fixture("rsa2048.key")});
    load();
    login();
    // A self-signed CA brought alone gets no identifier.
    ASSERT_EQ(zemlor_InitImportCert(readFile(fixture("root-ca.der")), "", nullptr), CKR_OK);
    ASSERT_EQ(zemlor_ImportCert(slot, "", 0, false), CKR_OK);
    ImportPlan plan;
    // The same import is planned again after it was carried out, so the certificate it wrote now
    // counts as present.
    ASSERT_EQ(zemlor_PlanImportCert(slot, &plan), CKR_OK);
    EXPECT_TRUE(plan.present);
    EXPECT_EQ(plan.replaced, std::vector<std::string>{"Velanto Test Root CA"});
    EXPECT_EQ(zemlor_ImportCert(slot, "", 0, false), CKR_VENDOR_IMPORT_PRESENT);
    std::vector<TokenObject> certificates = tokenObjects(slot, CKO_CERTIFICATE);
    ASSERT_EQ(certificates.size(), 1u);
    Bytes id;
    // Passes if the attribute cannot be read as well as if it is there but empty.
    EXPECT_FALSE(readAttribute(slot, certificates[0].handle, CKA_ID, id) && !id.empty());

    // Any other certificate pairs with its key on the token, which is no conflict; replaced,
    // the certificate goes and comes back, the key pair stays.
    ASSERT_EQ(zemlor_InitImportCert(readFile(fixture("rsa2048.pem")), "", nullptr), CKR_OK);
    ASSERT_EQ(zemlor_PlanImportCert(slot, &plan), CKR_OK);
    EXPECT_FALSE(plan.present);
    ASSERT_EQ(zemlor_ImportCert(slot, "", 0, false), CKR_OK);
    // Two keys, the root CA and the new certificate.
    EXPECT_EQ(tokenObjects(slot).size(), 4u);
    ASSERT_EQ(zemlor_PlanImportCert(slot, &plan), CKR_OK);
    EXPECT_TRUE(plan.present);
    // A plain certificate brings no key to put in place of the old one, so the plan must not count
    // the key pair as replaced.
    EXPECT_EQ(plan.replacedKeyPairs, 0);
    ASSERT_EQ(zemlor_ImportCert(slot, "", 0, true), CKR_OK);
    EXPECT_EQ(tokenObjects(slot).size(), 4u);

    std::vector<CertificateRecord> records = listAll(slot);
    ASSERT_EQ(records.size(), 2u);
    for (const CertificateRecord& r : records) {
        if (std::string(r.commonName) == "RSA 2048 Test") {
            // Type 0 shows that the certificate found its key pair by identifier; the root CA,
            // which has no key here, is listed with -1.
            EXPECT_EQ(r.PublickeyType, 0);
        } else {
            EXPECT_STREQ(r.commonName, "Velanto Test Root CA");
            EXPECT_EQ(r.PublickeyType, -1);
        }
    }
}

TEST_F(Import, WithoutLoginNothingIsWritten) {
    load();
    // Init needs no login, since it just reads the file; the refusal comes from the import.
    for (const char* file : {"rsa2048.p12", "p256.p12"})
        EXPECT_EQ(importFile(readFile(fixture(file))), CKR_USER_NOT_LOGGED_IN) << file;
    // A certificate is no secret, yet writing one is refused without a login as well.
    ASSERT_EQ(zemlor_InitImportCert(readFile(fixture("leaf.der")), "", nullptr), CKR_OK);
    EXPECT_EQ(zemlor_ImportCert(slot, "", 0, false), CKR_USER_NOT_LOGGED_IN);
    // A refused PIN leaves the slot a session that is open but not logged in:
    // the private key must not go onto the token as an object anyone can read.
    uint64_t tries = 0;
    ASSERT_EQ(zemlor_login(slot, "9999", CKU_USER, &tries), CKR_PIN_INCORRECT);
    EXPECT_EQ(importFile(readFile(fixture("rsa2048.p12"))), CKR_USER_NOT_LOGGED_IN);
    // Private objects show only to a logged-in user, so the login has to come before the check or
    // a stray private key could go unseen.
    login();
    EXPECT_TRUE(tokenObjects(slot).empty());
}

class ImportThroughProxy : public Import {
  protected:
    void TearDown() override {
        Import::TearDown();
        // The variables belong to the whole process; left set, they would make the proxy refuse
        // calls in the tests that follow.
        unsetenv("CERT_PROXY_REFUSE_PRIVATE");
        unsetenv("CERT_PROXY_REFUSE_CLASS");
        unsetenv("CERT_PROXY_PARTIAL");
    }
    // The calls that create or destroy objects since the last reset.
    std::vector<std::string> objectCalls() {
        std::vector<std::string> calls;
        // Other calls are skipped but the order is kept, so a test can compare the exact sequence
        // of writes and removals.
        for (const std::string& name : proxy.calls())
            if (name == "C_CreateObject" || name == "C_DestroyObject") calls.push_back(name);
        return calls;
    }
    ProxyModule proxy;
};

TEST_F(ImportThroughProxy, ModuleRefusingPrivateObjectsGetsNoUnprotectedCopy) {
    // Set before the module is loaded, so that the refusal is in force from its first call on.
    setenv("CERT_PROXY_REFUSE_PRIVATE", "1", 1);
    load(true);
    login();
    proxy.reset();
    EXPECT_EQ(importFile(readFile(fixture("rsa2048.p12"))), CKR_ATTRIBUTE_VALUE_INVALID);
    // A single creation, and it was refused: the layer did not try again with a template that
    // leaves the private key unprotected, and there was nothing to destroy.
    EXPECT_EQ(objectCalls(), (std::vector<std::string>{"C_CreateObject"}));
    EXPECT_TRUE(tokenObjects(slot).empty());
}

TEST_F(ImportThroughProxy, RefusedCertificateTakesTheNewKeysAway) {
    setenv("CERT_PROXY_REFUSE_CLASS", std::to_string(CKO_CERTIFICATE).c_str(), 1);
    setenv("CERT_PROXY_PARTIAL", "1", 1);  // and leaves a partial certificate behind
    load(true);
    login();
    proxy.reset();
    EXPECT_EQ(importFile(readFile(fixture("p256.p12"))), CKR_TEMPLATE_INCONSISTENT);
    // Both keys are created first and the certificate, third, is refused. Three destructions
    // follow: the two keys and the partial certificate, which has to go although its creation
    // answered an error.
    EXPECT_EQ(objectCalls(),
              (std::vector<std::string>{"C_CreateObject", "C_CreateObject", "C_CreateObject",
                                        "C_DestroyObject", "C_DestroyObject", "C_DestroyObject"}));
    EXPECT_TRUE(tokenObjects(slot).empty());
}

TEST_F(ImportThroughProxy, QuittingDuringAnImportTakesBackWhatItWrote) {
    // The delay leaves time to stop the import between two creations. It is unset right after
    // loading so that it does not carry over to later tests.
    setenv("TAVRIN_DELAY_MS", "20", 1);
    load(true);
    unsetenv("TAVRIN_DELAY_MS");
    login();
    // No strangers this time: the leaf, its two keys and the two authorities are the five objects.
    ASSERT_EQ(zemlor_InitImportCert(leafChainWithStrangers(0), kPassword, nullptr), CKR_OK);
    proxy.reset();
    std::atomic<CK_RV> answer{CKR_GENERAL_ERROR};
    std::atomic<bool> finished{false};
    // The thread works on this function's variables by reference, so it has to be joined before
    // they go. The answer is stored before finished is set, and finished ends the wait below even
    // if the import fails before its first creation.
    std::thread importing([&] {
        answer = zemlor_ImportCert(slot, kPassword, 0, false);
        finished = true;
    });
    // Stopped once the first of its five objects is written.
    while (!finished && proxy.count("C_CreateObject") == 0) std::this_thread::yield();
    // Called from this thread while the import is still running in the other one: this is what
    // cancels it.
    zemlor_FinalImportCert();
    importing.join();
    EXPECT_EQ(answer.load(), CKR_FUNCTION_CANCELED);
    // Fewer than five creations show that the import was cut short, not completed and then
    // removed.
    EXPECT_LT(proxy.count("C_CreateObject"), 5u);
    EXPECT_TRUE(tokenObjects(slot).empty());
}

TEST_F(Import, KeysTheTokenCannotBeGivenWriteNothing) {
    load();
    login();
    // Both files hold a key the layer does not write: an Ed25519 key, and a P-256 key whose curve
    // is spelled out by parameters instead of named. The code must speak of the key type, not of
    // the password or the content.
    for (const char* file : {"ed25519.p12", "p256-explicit.p12"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(importFile(readFile(fixture(file))), CKR_VENDOR_KEY_TYPE_UNSUPPORTED);
        EXPECT_TRUE(tokenObjects(slot).empty());
        zemlor_FinalImportCert();
    }
}
