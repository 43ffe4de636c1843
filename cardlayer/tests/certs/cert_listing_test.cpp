/*
 * Tests the listing of a token's certificates and keys: the order and text of the records, key
 * sizes, certification paths, small buffers and the details kept from the last listing.
 * Certificates come from fixture files or are made here with OpenSSL, where a long chain, a large
 * value or an odd name is needed. A test stores them, calls load() and looks records up by common
 * name. Some tests load the module through a proxy that records the calls made to it, so they can
 * also check how often the token is read.
 */
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <fstream>
#include <set>

#include "cert_test_support.h"
#include "module_state.h"

using namespace certtest;

namespace {

std::string text(const char* field) {
    return field;
}

// Identifiers are decimal text. Comparing them as numbers matters, since as text "10" would sort
// before "9". stoull throws on text that does not begin with a number.
std::uint64_t number(const CertificateRecord& r) {
    return std::stoull(r.CertificateID);
}

// The pointer goes into the caller's vector: it ends with that vector and must not be used after
// the vector is filled again. Null means that no record has the name.
const CertificateRecord* byName(const std::vector<CertificateRecord>& records,
                                const std::string& name) {
    for (const CertificateRecord& r : records)
        if (text(r.commonName) == name) return &r;
    return nullptr;
}

// Only the first certificationPathLength entries are taken. The order is kept, from the topmost
// certificate down to the record's own.
std::vector<std::string> path(const CertificateRecord& r) {
    std::vector<std::string> names;
    for (int i = 0; i < r.certificationPathLength; ++i) names.push_back(r.certificationPath[i]);
    return names;
}

// A chain of `length` CA certificates below a self-signed root, "Level 0" to
// "Level <length-1>", written as DER files into the folder.
std::vector<std::string> writeChain(const TempFolder& dir, int length) {
    std::vector<std::string> files;
    // Both are null for level 0 only, which therefore names itself as issuer and signs with its
    // own key. Later levels find the level above here.
    EVP_PKEY* issuerKey = nullptr;
    X509_NAME* issuerName = nullptr;
    for (int level = 0; level < length; ++level) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* x = X509_new();
        // The encoded version counts from zero, so 2 means version 3.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), level + 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_NAME* name = X509_NAME_new();
        std::string cn = "Level " + std::to_string(level);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        // OpenSSL copies the name into the certificate, so `name` stays ours. It must live on as
        // the issuer name of the next level.
        X509_set_subject_name(x, name);
        X509_set_issuer_name(x, issuerName ? issuerName : name);
        X509_set_pubkey(x, key);
        // Signing comes after all the fields are set, because the signature covers them. A later
        // change would make the link invalid.
        X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
        // A null pointer makes i2d_X509 allocate the buffer itself, which is why OPENSSL_free
        // releases it.
        unsigned char* der = nullptr;
        int n = i2d_X509(x, &der);
        std::string file = dir.file("level" + std::to_string(level) + ".der");
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<char*>(der), n);
        OPENSSL_free(der);
        files.push_back(file);
        X509_free(x);
        // The previous issuer has done its last signing and can go. The current key and name take
        // its place, and after the loop the last pair is released. For level 0 the frees get null,
        // which does nothing.
        EVP_PKEY_free(issuerKey);
        X509_NAME_free(issuerName);
        issuerKey = key;
        issuerName = name;
    }
    EVP_PKEY_free(issuerKey);
    X509_NAME_free(issuerName);
    return files;
}

// A self-signed certificate carrying a comment of `size` bytes.
std::string writeLargeCertificate(const TempFolder& dir, std::size_t size) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    // X509_get_subject_name returns the certificate's own name, so the entry is added in place and
    // there is no name to free.
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Large"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_set_pubkey(x, key);
    std::string comment(size, 'c');
    X509_EXTENSION* extension =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, comment.c_str());
    // Position -1 appends the extension. The certificate takes a copy, so ours is freed right
    // after, and the signature follows because it has to cover the extension.
    X509_add_ext(x, extension, -1);
    X509_EXTENSION_free(extension);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    std::string file = dir.file("large.der");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return file;
}

// Twenty certificates: more than the usual room of a listing.
const char* const kTwentyCertificates[] = {"rsa2048",
                                           "p256",
                                           "p521",
                                           "dsa",
                                           "root-ca",
                                           "intermediate-ca",
                                           "leaf",
                                           "ku-sign-nonrep",
                                           "ku-keyenc",
                                           "ku-sign-keyenc",
                                           "ku-decipher-only",
                                           "ku-none",
                                           "ku-all",
                                           "selfsigned-sign",
                                           "email-only",
                                           "two-cn",
                                           "v1",
                                           "serial20",
                                           "mutual-a",
                                           "mutual-b"};

class Listing : public TavrinTest {
  protected:
    void addTwenty() {
        // The identifiers run from "10" to "29": two digits each, all different, so no two of the
        // twenty share one.
        for (std::size_t i = 0; i < std::size(kTwentyCertificates); ++i)
            add({"--cert", fixture(std::string(kTwentyCertificates[i]) + ".der"), "--id",
                 std::to_string(10 + i)});
    }
};

}  // namespace

TEST_F(Listing, CertificatesInIdentifierOrderThenKeyPairs) {
    add({"--cert", fixture("rsa2048.pem"), "--key", fixture("rsa2048.key")});
    add({"--cert", fixture("root-ca.der"), "--id", "0102"});
    add({"--key", fixture("p256.key"), "--id", "0A0B"});
    load();

    CK_RV rv;
    std::vector<CertificateRecord> records = listAll(slot, &rv);
    ASSERT_EQ(rv, CKR_OK);
    ASSERT_EQ(records.size(), 3u);
    // Two certificates come first, with rising numbers. The key pair follows as the last record
    // and is not part of this comparison.
    EXPECT_LT(number(records[0]), number(records[1]));

    const CertificateRecord* rsa = byName(records, "RSA 2048 Test");
    const CertificateRecord* root = byName(records, "Velanto Test Root CA");
    ASSERT_TRUE(rsa && root);
    // The fixture is self-signed, so the same name stands on both sides of the "'s ".
    EXPECT_EQ(text(rsa->CertificateLabel), "RSA 2048 Test's RSA 2048 Test");
    EXPECT_EQ(text(rsa->ExpirationDate), "5 March 2041");
    EXPECT_EQ(text(rsa->validFrom), "5 March 2021");
    EXPECT_EQ(text(rsa->version), "V3");
    EXPECT_EQ(text(rsa->email), "rsa@example.org");
    EXPECT_EQ(text(rsa->KeyUsage), "Key Encipherment, Digital Signature");
    EXPECT_EQ(text(rsa->publicKey), "RSA (2048 Bits)");
    EXPECT_EQ(rsa->PublickeyType, 0);
    EXPECT_EQ(rsa->PublickeySize, 2048);
    EXPECT_EQ(rsa->IsCertCA, 0);
    EXPECT_EQ(path(*rsa), std::vector<std::string>{"RSA 2048 Test"});
    // The listing hands out no certificate value, so a caller has nothing to free. The value is
    // fetched by an export.
    EXPECT_EQ(rsa->certificateValue, nullptr);
    EXPECT_EQ(rsa->certificateValueLength, 0);

    // -1 says that no key pair belongs to the certificate. It is not the type of the certificate's
    // own key, whose size is still given.
    EXPECT_EQ(root->PublickeyType, -1);
    EXPECT_EQ(root->PublickeySize, 2048);  // no key pair: the certificate's own key
    EXPECT_EQ(root->IsCertCA, 1);

    const CertificateRecord& pair = records[2];
    EXPECT_EQ(text(pair.CertificateLabel), "-");
    // A key pair has no certificate to take these texts from, so each reads "-". The serial number
    // is a byte field and not text, which is why only its first byte is checked.
    for (const char* field : {pair.ExpirationDate, pair.KeyUsage, pair.commonName, pair.issuer,
                              pair.version, pair.publicKey, pair.validTo})
        EXPECT_EQ(text(field), "-");
    EXPECT_EQ(pair.serialNumber[0], '-');
    EXPECT_EQ(pair.PublickeyType, 3);
    EXPECT_EQ(pair.PublickeySize, 256);
    EXPECT_EQ(pair.certificationPathLength, 0);

    // The same objects give the same identifiers in a later listing.
    std::vector<CertificateRecord> again = listAll(slot);
    // Callers keep identifiers between listings, for example to delete an item later, so they must
    // not depend on the run that produced them.
    ASSERT_EQ(again.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(text(again[i].CertificateID), text(records[i].CertificateID));
}

TEST_F(Listing, KeySizesOfEllipticCurveKeys) {
    add({"--cert", fixture("p256.pem"), "--key", fixture("p256.key")});
    add({"--cert", fixture("p521.pem"), "--key", fixture("p521.key")});
    load();
    std::vector<CertificateRecord> records = listAll(slot);
    ASSERT_EQ(records.size(), 2u);
    const CertificateRecord* p256 = byName(records, "P-256 Test");
    const CertificateRecord* p521 = byName(records, "P-521 Test");
    ASSERT_TRUE(p256 && p521);
    EXPECT_EQ(p256->PublickeyType, 3);
    EXPECT_EQ(p256->PublickeySize, 256);
    // 521 and not 528, which 66 whole bytes per coordinate would give: the size is that of the
    // curve, not of the encoding.
    EXPECT_EQ(p521->PublickeySize, 521);
}

TEST_F(Listing, KeyPairWithAModulusLargerThanTheUsualRead) {
    load();
    {
        // The object is made with direct PKCS#11 calls, since a key this large is not among the
        // fixtures used here. The braces end this ModuleCall before the listing starts.
        cardlayer::ModuleCall f;
        ASSERT_TRUE(f);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(
            f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_OK);
        CK_OBJECT_CLASS objectClass = CKO_PUBLIC_KEY;
        CK_KEY_TYPE keyType = CKK_RSA;
        CK_BBOOL yes = CK_TRUE;
        // 1280 bytes of eight bits are 10240. The first byte, 0xC1, has its top bit set, so the
        // modulus has no leading zero bits and the size is exact.
        Bytes modulus(1280, 0xC1);  // 10240 bits
        unsigned char exponent[] = {0x01, 0x00, 0x01};
        unsigned char id[] = {0x0D};
        // CKA_TOKEN makes this a token object, which outlives the session that creates it. A
        // session object would be gone before the listing.
        CK_ATTRIBUTE key[] = {
            {CKA_CLASS, &objectClass, sizeof objectClass},
            {CKA_KEY_TYPE, &keyType, sizeof keyType},
            {CKA_TOKEN, &yes, 1},
            {CKA_MODULUS, modulus.data(), modulus.size()},
            {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
            {CKA_ID, id, sizeof id},
        };
        CK_OBJECT_HANDLE handle;
        ASSERT_EQ(f->C_CreateObject(session, key, std::size(key), &handle), CKR_OK);
        f->C_CloseSession(session);
    }
    std::vector<CertificateRecord> records = listAll(slot);
    // A public key on its own is enough for a record, with the type and size taken from the key.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].PublickeyType, 0);
    EXPECT_EQ(records[0].PublickeySize, 10240);
}

TEST_F(Listing, PathRunsFromTheTopmostCertificateOnTheToken) {
    add({"--cert", fixture("leaf.der")});
    add({"--cert", fixture("intermediate-ca.der")});
    load();
    std::vector<CertificateRecord> records = listAll(slot);
    ASSERT_EQ(records.size(), 2u);
    const CertificateRecord* leaf = byName(records, "Leaf User");
    ASSERT_TRUE(leaf);
    // The root is not on the token, so the path begins with the intermediate. The root's name,
    // known from the intermediate's issuer field, is not added.
    EXPECT_EQ(path(*leaf), (std::vector<std::string>{"Velanto Test Intermediate CA", "Leaf User"}));
}

TEST_F(Listing, PathTellsWhatItKnowsOfEachLink) {
    struct Case {
        const char* what;
        std::vector<std::string> onToken;
        const char* certificate;
        std::vector<std::string> path;
        // One entry for each name in `path`, in the same order, combined from the ZEMLOR_PATH_
        // bits. Zero means neither an authority nor a checked signature.
        std::vector<unsigned> marks;
        // Tells whether the issuer is present, not whether the signature holds: the forged link
        // and the false self-signature both expect true.
        bool issuerOnToken;
    };
    constexpr unsigned kAuthority = ZEMLOR_PATH_AUTHORITY;
    constexpr unsigned kValid = ZEMLOR_PATH_SIGNATURE_VALID;
    constexpr unsigned kInvalid = ZEMLOR_PATH_SIGNATURE_INVALID;
    const Case cases[] = {
        {"whole chain",
         {"root-ca", "intermediate-ca", "leaf"},
         "Leaf User",
         {"Velanto Test Root CA", "Velanto Test Intermediate CA", "Leaf User"},
         {kAuthority | kValid, kAuthority | kValid, kValid},
         true},
        // The intermediate's issuer is elsewhere: its link is not checked.
        {"root missing",
         {"intermediate-ca", "leaf"},
         "Leaf User",
         {"Velanto Test Intermediate CA", "Leaf User"},
         {kAuthority, kValid},
         false},
        {"issuer alone", {"leaf"}, "Leaf User", {"Leaf User"}, {0}, false},
        {"forged link",
         {"root-ca", "forged-leaf"},
         "Forged Leaf",
         {"Velanto Test Root CA", "Forged Leaf"},
         {kAuthority | kValid, kInvalid},
         true},
        // It names itself as issuer but its own key does not verify it.
        {"false self-signature",
         {"fake-self"},
         "Fake Self",
         {"Fake Self"},
         {kAuthority | kInvalid},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The layer is shut down before the token under it is created anew. load() further down
        // starts it again, so each case begins with a token holding only its own certificates.
        zemlor_fini();
        ASSERT_EQ(run({CERT_TAVRIN_TOOL, "create", token, "--label", "Certificates", "--user-pin",
                       kUserPin, "--force"}),
                  0);
        for (std::size_t i = 0; i < c.onToken.size(); ++i)
            add({"--cert", fixture(c.onToken[i] + ".der"), "--id", std::to_string(40 + i)});
        load();
        std::vector<CertificateRecord> records = listAll(slot);
        const CertificateRecord* r = byName(records, c.certificate);
        ASSERT_TRUE(r);
        EXPECT_EQ(path(*r), c.path);
        // The marks lie in an array of fixed room. Only the first certificationPathLength entries
        // belong to this record, so the copy stops there.
        std::vector<unsigned> marks(r->certificationPathMarks,
                                    r->certificationPathMarks + r->certificationPathLength);
        EXPECT_EQ(marks, c.marks);
        EXPECT_EQ(r->issuerOnToken != 0, c.issuerOnToken);
    }
}

TEST_F(Listing, IntermediateAuthoritiesAreMarkedAsRootsAre) {
    // The intermediate has the lowest identifier and is added before its own issuer, so its mark
    // cannot depend on the root coming first.
    add({"--cert", fixture("intermediate-ca.der"), "--id", "01"});
    add({"--cert", fixture("root-ca.der"), "--id", "02"});
    add({"--cert", fixture("leaf.der"), "--id", "03"});
    load();
    std::vector<CertificateRecord> records = listAll(slot);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(byName(records, "Velanto Test Intermediate CA")->IsCertCA, 1);
    EXPECT_EQ(byName(records, "Velanto Test Root CA")->IsCertCA, 1);
    EXPECT_EQ(byName(records, "Leaf User")->IsCertCA, 0);
}

TEST_F(Listing, LongPathKeepsTheCertificatesNearestTheCertificate) {
    std::vector<std::string> chain = writeChain(dir, 12);
    for (std::size_t i = 0; i < chain.size(); ++i)
        add({"--cert", chain[i], "--id", std::to_string(10 + i)});
    load();
    std::vector<CertificateRecord> records = listAll(slot);
    ASSERT_EQ(records.size(), 12u);
    const CertificateRecord* bottom = byName(records, "Level 11");
    ASSERT_TRUE(bottom);
    std::vector<std::string> expected;
    // A path has room for ten names. Of the levels 0 to 11 the two topmost, 0 and 1, are left out
    // and "Level 2" to "Level 11" remain, so the certificate itself is never the one cut off.
    for (int level = 2; level <= 11; ++level) expected.push_back("Level " + std::to_string(level));
    EXPECT_EQ(path(*bottom), expected);
}

TEST_F(Listing, EmptyTokenGivesNoRecords) {
    load();
    CertificateRecord record = preparedRecord();
    CK_ULONG count = 0;
    // An empty token is a success with a count of zero, not an error, and the caller's record
    // keeps its prepared content.
    EXPECT_EQ(zemlor_GetCertificatesAttribute(slot, &record, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_STREQ(record.publicKey, "0");
}

TEST_F(Listing, MoreItemsThanTheArrayAreAllReported) {
    addTwenty();
    load();

    // One record more than the default room. The count below goes in as zero, and the layer then
    // keeps to its default and not to the real size of the vector.
    std::vector<CertificateRecord> records(ZEMLOR_DEFAULT_CERT_RECORDS + 1, preparedRecord());
    records.back().CertificateID[0] = 'x';  // a guard past the array the layer is given
    CK_ULONG count = 0;
    ASSERT_EQ(zemlor_GetCertificatesAttribute(slot, records.data(), &count), CKR_BUFFER_TOO_SMALL);
    // Although not all of them fit, the count reports the full twenty, which is what a caller
    // needs to make room for the next try.
    EXPECT_EQ(count, 20u);
    EXPECT_STREQ(records.back().CertificateID, "x");

    CK_RV rv;
    std::vector<CertificateRecord> all = listAll(slot, &rv);
    ASSERT_EQ(rv, CKR_OK);
    ASSERT_EQ(all.size(), 20u);
    std::set<std::string> identifiers, commonNames;
    for (const CertificateRecord& r : all) {
        identifiers.insert(r.CertificateID);
        commonNames.insert(r.commonName);
    }
    // A set drops duplicates, so twenty entries mean that no identifier was given twice. Names may
    // repeat and are only probed for two special subjects.
    EXPECT_EQ(identifiers.size(), 20u);
    EXPECT_TRUE(commonNames.count("alice@example.org"));  // subject without commonName
    EXPECT_TRUE(commonNames.count("Second Name"));

    // The count alone, without records.
    count = 0;
    // With no array there is nothing to be too small, so the same call returns CKR_OK here. Both
    // ways of counting have to agree.
    EXPECT_EQ(zemlor_GetCertificatesAttribute(slot, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 20u);
    EXPECT_EQ(zemlor_GetNumOfCertificates(slot, &count), CKR_OK);
    EXPECT_EQ(count, 20u);
}

// A listing too large for its room has read the token whole: the rest is taken from what it
// kept, without a second pass over the token.
TEST_F(Listing, TheRestOfALargeListingComesWithoutReadingTheTokenAgain) {
    // The proxy records the module calls. load(true) puts it between the layer and the real
    // module, so the calls can be counted further down.
    ProxyModule proxy;
    addTwenty();
    load(true);
    std::vector<CertificateRecord> records(ZEMLOR_DEFAULT_CERT_RECORDS, preparedRecord());
    CK_ULONG count = records.size();
    ASSERT_EQ(zemlor_GetCertificatesAttribute(slot, records.data(), &count), CKR_BUFFER_TOO_SMALL);
    ASSERT_EQ(count, 20u);
    // Forgets the calls of the first listing, so whatever is recorded from here on was caused by
    // the second request alone.
    proxy.reset();
    // Fresh records replace the partly filled ones, so the comparison below cannot pass on what
    // the first call left behind.
    records.assign(count, preparedRecord());
    ASSERT_EQ(zemlor_GetListedCertificates(slot, records.data(), &count), CKR_OK);
    EXPECT_EQ(proxy.calls(), std::vector<std::string>{}) << "the token was read again";
    CK_RV rv;
    // A new listing from the token is the reference: the kept one must give the same identifiers
    // in the same order.
    const std::vector<CertificateRecord> all = listAll(slot, &rv);
    ASSERT_EQ(all.size(), records.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_STREQ(records[i].CertificateID, all[i].CertificateID);

    // Too little room again, and a slot that was not the last listed.
    count = 4;
    EXPECT_EQ(zemlor_GetListedCertificates(slot, records.data(), &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 20u);
    // What is kept belongs to one slot. Asking for another gives CKR_DATA_INVALID and not the
    // records of the wrong token.
    EXPECT_EQ(zemlor_GetListedCertificates(slot + 1, records.data(), &count), CKR_DATA_INVALID);
}

TEST_F(Listing, DetailsComeFromTheLastListingAfterTheTokenIsGone) {
    add({"--cert", fixture("leaf.der")});
    add({"--cert", fixture("serial20.der"), "--id", "20"});
    load();
    std::vector<CertificateRecord> records = listAll(slot);
    ASSERT_EQ(records.size(), 2u);
    removeToken();

    CK_ULONG count = 0;
    std::vector<CertificateRecord> failed(16, preparedRecord());
    // This listing has to fail, and the failure must not wipe what the last good listing left,
    // because the details below are still taken from it.
    EXPECT_NE(zemlor_GetCertificatesAttribute(slot, failed.data(), &count), CKR_OK);

    const CertificateRecord* serial = byName(records, "Long Serial");
    ASSERT_TRUE(serial);
    ASSERT_EQ(serial->serialNumberLength, 20);
    CertificateRecord details = preparedRecord();
    zemlor_GetCertificateDetails(slot, serial->CertificateID, &details);
    EXPECT_EQ(text(details.CertificateID), text(serial->CertificateID));
    EXPECT_EQ(text(details.commonName), text(serial->commonName));
    EXPECT_EQ(details.serialNumberLength, serial->serialNumberLength);
    // Compares the whole 256-byte field and not just the 20 bytes in use, so the unused rest has
    // to agree as well.
    EXPECT_EQ(0, std::memcmp(details.serialNumber, serial->serialNumber, 256));
    EXPECT_EQ(path(details), path(*serial));

    // Identifiers the last listing did not give leave the record as prepared.
    for (const char* unknown : {"12345", "", "not a number"}) {
        // A new prepared record for each identifier, so that a write made for one cannot hide
        // behind the next. An empty CertificateID shows that nothing was filled in.
        CertificateRecord untouched = preparedRecord();
        zemlor_GetCertificateDetails(slot, unknown, &untouched);
        EXPECT_EQ(text(untouched.CertificateID), "") << unknown;
        EXPECT_EQ(text(untouched.publicKey), "0");
    }
}

TEST_F(Listing, OneSearchPerClassAndOneReadPerObject) {
    ProxyModule proxy;
    add({"--cert", fixture("rsa2048.pem"), "--key", fixture("rsa2048.key")});
    add({"--cert", fixture("p256.pem"), "--key", fixture("p256.key")});
    add({"--cert", fixture("root-ca.der")});
    add({"--key", fixture("p521.key")});
    load(true);
    // Calls made by load() are dropped, so the counts below belong to a single listing.
    proxy.reset();
    ASSERT_EQ(listAll(slot).size(), 4u);
    // Certificates, public keys, private keys (none in sight without the login).
    EXPECT_EQ(proxy.count("C_FindObjectsInit"), 3u);
    EXPECT_EQ(proxy.count("C_GetAttributeValue"), 6u);  // three certificates, three public keys
    // Each session opened is closed again. The numbers are compared with each other, so the test
    // does not prescribe how many sessions a listing uses.
    EXPECT_EQ(proxy.count("C_OpenSession"), proxy.count("C_CloseSession"));
}

TEST_F(Listing, CertificatesSharingAnIdentifierAreEachListed) {
    // All three share the CKA_ID 01. Whatever takes that identifier for the name of one
    // certificate would lose two of them or mix them up.
    add({"--cert", fixture("intermediate-ca.der"), "--id", "01"});
    add({"--cert", fixture("leaf.der"), "--id", "01"});
    add({"--cert", fixture("root-ca.der"), "--id", "01"});
    load();
    login();
    std::vector<CertificateRecord> records = listAll(slot);
    ASSERT_EQ(records.size(), 3u);
    const CertificateRecord* leaf = byName(records, "Leaf User");
    ASSERT_TRUE(leaf);
    // The path is right although the identifiers are equal, so the links follow the certificates
    // themselves and not their CKA_ID.
    EXPECT_EQ(path(*leaf), (std::vector<std::string>{"Velanto Test Root CA",
                                                     "Velanto Test Intermediate CA", "Leaf User"}));
    std::string exported = dir.file("leaf.cer");
    ASSERT_EQ(zemlor_ExportCertificate(slot, leaf->CertificateID, exported), CKR_OK);
    EXPECT_EQ(readFile(exported), readFile(fixture("leaf.der")));

    // Only the leaf goes. Deleting by the shared CKA_ID would have taken the root and the
    // intermediate with it, and the next listing would not show two.
    ASSERT_EQ(zemlor_DeleteCertificate(slot, leaf->CertificateID), CKR_OK);
    records = listAll(slot);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(byName(records, "Leaf User"));
    ASSERT_EQ(zemlor_DeleteCertificate(slot, nullptr), CKR_OK);
    EXPECT_TRUE(tokenObjects(slot).empty());
}

TEST_F(Listing, CertificateLargerThanTheUsualReadIsReadWhole) {
    // The 40000-byte comment makes the value far larger than the leaf's, which is listed next to
    // it to show that both sizes work in one listing.
    std::string large = writeLargeCertificate(dir, 40000);
    add({"--cert", large, "--id", "4C"});
    add({"--cert", fixture("leaf.der"), "--id", "4D"});
    load();
    std::vector<CertificateRecord> records = listAll(slot);
    ASSERT_EQ(records.size(), 2u);
    const CertificateRecord* record = byName(records, "Large");
    ASSERT_TRUE(record);
    // The key description comes from the parsed certificate, so a value cut short would not give
    // it. The export then compares every byte.
    EXPECT_EQ(text(record->publicKey), "ECC (256 Bits)");
    std::string exported = dir.file("exported.der");
    ASSERT_EQ(zemlor_ExportCertificate(slot, record->CertificateID, exported), CKR_OK);
    EXPECT_EQ(readFile(exported), readFile(large));
}

namespace {

// A self-signed certificate whose common name is `name`, bytes as they are.
Bytes certificateNamed(const std::string& name) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_NAME* subject = X509_NAME_new();
    Bytes der;
    // Each step runs only if the one before succeeded, with the signature last. On a failure `der`
    // stays empty, which the caller checks. The name goes in with its length, so a NUL does not
    // end it.
    if (key && certificate && subject &&
        X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(name.data()),
                                   static_cast<int>(name.size()), -1, 0) == 1 &&
        X509_set_version(certificate, 2) == 1 &&
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7) == 1 &&
        X509_set_subject_name(certificate, subject) == 1 &&
        X509_set_issuer_name(certificate, subject) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0) &&
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400L * 365) &&
        X509_set_pubkey(certificate, key) == 1 && X509_sign(certificate, key, EVP_sha256()) > 0) {
        unsigned char* out = nullptr;
        const int length = i2d_X509(certificate, &out);
        if (length > 0) der.assign(out, out + length);
        OPENSSL_free(out);
    }
    // Reached on success and failure alike. The OpenSSL free functions accept null, so objects
    // that were never made need no check.
    X509_NAME_free(subject);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return der;
}

}  // namespace

// A certificate's name is data: a NUL inside it reaches the listing and the details whole.
TEST_F(Listing, CertificateNamesHoldingANulAreListedWhole) {
    load();
    // The length is given because the text would otherwise end at the NUL: three letters, the NUL
    // and four letters make eight bytes.
    const std::string name("Nul\0Name", 8);
    const Bytes der = certificateNamed(name);
    ASSERT_FALSE(der.empty());
    // The object is made through the loaded module, so load() has to come first here, unlike in
    // the tests that use add().
    createCertificateObject(slot, der, {0x4E});
    CK_RV rv = CKR_GENERAL_ERROR;
    const std::vector<CertificateRecord> records = listAll(slot, &rv);
    ASSERT_EQ(rv, CKR_OK);
    ASSERT_EQ(records.size(), 1u);
    // Takes the full width of the field and strips the zero bytes at its end, since reading it as
    // a C string would stop at "Nul". A NUL between other bytes stays; one at the very end of a
    // name could not be told from the padding.
    auto whole = [](const char* field, std::size_t width) {
        while (width > 0 && field[width - 1] == '\0') --width;
        return std::string(field, width);
    };
    EXPECT_EQ(whole(records[0].commonName, sizeof records[0].commonName), name);
    EXPECT_EQ(whole(records[0].issuer, sizeof records[0].issuer), name);
    EXPECT_EQ(whole(records[0].CertificateLabel, sizeof records[0].CertificateLabel),
              name + "'s " + name);
    CertificateRecord details = preparedRecord();
    zemlor_GetCertificateDetails(slot, records[0].CertificateID, &details);
    EXPECT_EQ(whole(details.commonName, sizeof details.commonName), name);
}
