#include "toolkit/der_pkcs12.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fixtures.h"
#include "toolkit/cert_details.h"
#include "toolkit/x509_certificate.h"

namespace {

struct Store {
    explicit Store(const std::string& file, const char* password = "test1234") {
        std::vector<unsigned char> bytes = ReadFixture(file);
        opened = OpenPKCS12Store(bytes.data(), bytes.size(), password, &store) == 1;
    }
    ~Store() { FreePKCS12Store(&store); }
    PKCS12Store store{};
    bool opened = false;
};

BIGNUM* Number(const unsigned char* bytes, int length) {
    return BN_bin2bn(bytes, length, nullptr);
}

BIGNUM* Param(EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &number), 1) << name;
    return number;
}

class RsaKeyExtraction : public ::testing::TestWithParam<const char*> {};

TEST_P(RsaKeyExtraction, FillsEveryValueAtItsFixedLength) {
    Store file(GetParam());
    ASSERT_TRUE(file.opened);
    auto key = std::make_unique<PRIV_KEY>();
    std::memset(key.get(), 0xEE, sizeof(PRIV_KEY));
    ASSERT_EQ(GetPrivateKey(key.get(), file.store), 1);
    EXPECT_EQ(key->type, PRIV_KEY_TYPE_RSA);
    EXPECT_EQ(key->bits, 2048);
    const PRIV_KEY_RSA& rsa = key->rsa;
    EXPECT_EQ(rsa.modulusLength, 256);
    EXPECT_EQ(rsa.publicExponentLength, 3);
    EXPECT_EQ(std::memcmp(rsa.publicExponent, "\x01\x00\x01", 3), 0);

    // Read back at the lengths the import uses, every value equals the key's own.
    struct Value {
        const char* name;
        const unsigned char* bytes;
        int length;
    } values[] = {
        {OSSL_PKEY_PARAM_RSA_N, rsa.modulus, 256},
        {OSSL_PKEY_PARAM_RSA_D, rsa.privateExponent, 256},
        {OSSL_PKEY_PARAM_RSA_FACTOR1, rsa.prime1, 128},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, rsa.prime2, 128},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, rsa.exponent1, 128},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, rsa.exponent2, 128},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, rsa.coefficient, 128},
    };
    for (const Value& value : values) {
        BIGNUM* stored = Number(value.bytes, value.length);
        BIGNUM* expected = Param(file.store.privateKey, value.name);
        EXPECT_EQ(BN_cmp(stored, expected), 0) << value.name;
        BN_free(stored);
        BN_clear_free(expected);
    }
    // Nothing beyond the used widths.
    EXPECT_EQ(rsa.prime1[128], 0);
    EXPECT_EQ(rsa.privateExponent[256], 0);
    EXPECT_EQ(rsa.publicExponent[3], 0);
}

INSTANTIATE_TEST_SUITE_P(Pkcs12, RsaKeyExtraction,
                         ::testing::Values("rsa2048.p12", "rsa2048-legacy.p12"));

TEST(PrivateKey, ShortRsaValuesKeepTheirLeadingZeroBytes) {
    // A key whose private exponent and CRT values are shorter than their fields, as a real
    // key's are now and then: each must end up right-aligned, zero bytes first.
    std::vector<unsigned char> n(256, 0xC5), d(250, 0x5D), half(127, 0x3A);
    BIGNUM* values[] = {Number(n.data(), 256),    BN_new(),
                        Number(d.data(), 250),    Number(half.data(), 127),
                        Number(half.data(), 127), Number(half.data(), 127),
                        Number(half.data(), 127), Number(half.data(), 127)};
    BN_set_word(values[1], 65537);
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    for (int i = 0; i < 8; ++i) OSSL_PARAM_BLD_push_BN(builder, names[i], values[i]);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* built = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(context), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(context, &built, EVP_PKEY_KEYPAIR, params), 1);

    Store file("rsa2048.p12");
    ASSERT_TRUE(file.opened);
    PKCS12Store store = file.store;
    store.privateKey = built;
    auto key = std::make_unique<PRIV_KEY>();
    ASSERT_EQ(GetPrivateKey(key.get(), store), 1);
    const PRIV_KEY_RSA& rsa = key->rsa;
    EXPECT_EQ(rsa.modulusLength, 256);
    std::vector<unsigned char> expectedD(6, 0), expectedHalf(1, 0);
    expectedD.insert(expectedD.end(), d.begin(), d.end());
    expectedHalf.insert(expectedHalf.end(), half.begin(), half.end());
    EXPECT_EQ(std::vector<unsigned char>(rsa.privateExponent, rsa.privateExponent + 256),
              expectedD);
    for (const unsigned char* field :
         {rsa.prime1, rsa.prime2, rsa.exponent1, rsa.exponent2, rsa.coefficient}) {
        EXPECT_EQ(std::vector<unsigned char>(field, field + 128), expectedHalf);
    }

    EVP_PKEY_free(built);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    for (BIGNUM* value : values) BN_free(value);
}

class EcKeyExtraction : public ::testing::TestWithParam<const char*> {};

TEST_P(EcKeyExtraction, FillsPointParametersAndPrivateValue) {
    Store file(GetParam());
    ASSERT_TRUE(file.opened);
    auto key = std::make_unique<PRIV_KEY>();
    ASSERT_EQ(GetPrivateKey(key.get(), file.store), 1);
    EXPECT_EQ(key->type, PRIV_KEY_TYPE_EC);
    EXPECT_EQ(key->bits, 256);
    const PRIV_KEY_EC& ec = key->ec;
    ASSERT_EQ(ec.pointLength, 65);
    EXPECT_EQ(ec.point[0], 0x04);
    const unsigned char oid[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    ASSERT_EQ(ec.parametersLength, 10);
    EXPECT_EQ(std::memcmp(ec.parameters, oid, sizeof(oid)), 0);

    BIGNUM* priv = Param(file.store.privateKey, OSSL_PKEY_PARAM_PRIV_KEY);
    EXPECT_EQ(ec.privateValueLength, BN_num_bytes(priv));
    BIGNUM* stored = Number(ec.privateValue, ec.privateValueLength);
    EXPECT_EQ(BN_cmp(stored, priv), 0);
    BN_free(stored);
    BN_clear_free(priv);

    // The point is the certificate's public key.
    std::vector<unsigned char> der = ReadFixture("p256.der");
    auto details = std::make_unique<CERT_DETAILS>();
    ASSERT_EQ(GetCertificateDetails(der.data(), der.size(), details.get()), 1);
    EXPECT_EQ(std::memcmp(ec.point + 1, details->keyValue, 64), 0);
}

INSTANTIATE_TEST_SUITE_P(Pkcs12, EcKeyExtraction, ::testing::Values("p256.p12", "p256-legacy.p12"));

TEST(PrivateKey, RefusesMissingStoreAndWrongPassword) {
    Store wrong("rsa2048.p12", "wrong");
    EXPECT_FALSE(wrong.opened);
    EXPECT_EQ(wrong.store.pkcs12, nullptr);

    Store file("rsa2048.p12");
    ASSERT_TRUE(file.opened);
    auto key = std::make_unique<PRIV_KEY>();
    PKCS12Store withoutFile = file.store;
    withoutFile.pkcs12 = nullptr;
    EXPECT_EQ(GetPrivateKey(key.get(), withoutFile), 0);
    PKCS12Store withoutCertificate = file.store;
    withoutCertificate.certificate = nullptr;
    EXPECT_EQ(GetPrivateKey(key.get(), withoutCertificate), 0);

    std::vector<unsigned char> garbage = ReadFixture("rsa2048.der");
    PKCS12Store none{};
    EXPECT_EQ(OpenPKCS12Store(garbage.data(), garbage.size(), "test1234", &none), 0);
}

TEST(KeyIdentifier, IsSha1OfModulusOrX) {
    // SHA-1 of "abc".
    const unsigned char abc[] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                                 0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
    unsigned char id[20];
    EXPECT_EQ(derive_id_from_publicKey(reinterpret_cast<const unsigned char*>("abc"), 3, id), 0);
    EXPECT_EQ(std::memcmp(id, abc, 20), 0);

    for (const char* name : {"rsa2048", "p256"}) {
        std::vector<unsigned char> der = ReadFixture(std::string(name) + ".der");
        auto details = std::make_unique<CERT_DETAILS>();
        ASSERT_EQ(GetCertificateDetails(der.data(), der.size(), details.get()), 1);
        unsigned long used = static_cast<unsigned long>(details->keyBits) / 8;
        derive_id_from_publicKey(details->keyValue, used, id);
        unsigned char expected[20];
        EVP_Digest(details->keyValue, used, expected, nullptr, EVP_sha1(), nullptr);
        EXPECT_EQ(std::memcmp(id, expected, 20), 0) << name;
        EXPECT_EQ(used, std::string(name) == "p256" ? 32u : 256u);
    }
}

TEST(IsCertCA, OnlySelfSignedAuthorities) {
    for (auto [name, expected] : std::vector<std::pair<const char*, int>>{
             {"root-ca", 1}, {"intermediate-ca", 0}, {"selfsigned-sign", 0}, {"leaf", 0}}) {
        std::vector<unsigned char> der = ReadFixture(std::string(name) + ".der");
        EXPECT_EQ(IsCertCA(der.data(), static_cast<int32_t>(der.size())), expected) << name;
    }
    EXPECT_EQ(IsCertCA(reinterpret_cast<const unsigned char*>("junk"), 4), 0);
}

std::vector<std::string> ChainNames(const std::string& file) {
    std::vector<unsigned char> der = ReadFixture(file + ".der");
    std::list<X509Certificate*> chain = GetCertificateChain(der.data(), der.size());
    std::vector<std::string> names;
    for (X509Certificate* member : chain) {
        std::string name;
        member->GetSubjectCommonName(name);
        names.push_back(name);
    }
    if (!chain.empty()) delete chain.back();
    return names;
}

TEST(CertificateList, ChainsFromTheTokensCertificates) {
    InitCertificateList();
    for (const char* name :
         {"leaf", "root-ca", "mutual-a", "intermediate-ca", "mutual-b", "fake-self"}) {
        std::vector<unsigned char> der = ReadFixture(std::string(name) + ".der");
        EXPECT_EQ(UpdateCertificateList(der.data(), der.size()), 1);
    }
    EXPECT_EQ(UpdateCertificateList(reinterpret_cast<const unsigned char*>("junk"), 4), 1);

    EXPECT_EQ(ChainNames("leaf"),
              (std::vector<std::string>{"Velanto Test Root CA", "Velanto Test Intermediate CA",
                                        "Leaf User"}));
    EXPECT_EQ(ChainNames("p256"), (std::vector<std::string>{"P-256 Test"}));
    EXPECT_EQ(ChainNames("mutual-a"), (std::vector<std::string>{"Mutual B", "Mutual A"}));
    EXPECT_EQ(ChainNames("fake-self"), (std::vector<std::string>{"Fake Self"}));
    EXPECT_TRUE(GetCertificateChain(reinterpret_cast<const unsigned char*>("junk"), 4).empty());
    EXPECT_EQ(DeleteCertificateList(), 1);
    EXPECT_EQ(ChainNames("leaf"), (std::vector<std::string>{"Leaf User"}));
}

TEST(CurveSize, FromDerObjectIdentifier) {
    struct Case {
        std::vector<unsigned char> oid;
        uint32_t bits;
    } cases[] = {
        {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 256},
        {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 384},
        {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 521},
        {{0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, 256},  // brainpool
        {{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}, 0},    // RSA
        {{0x06, 0x02, 0x2A, 0x03}, 0},
        {{0x06, 0x03, 0x2B, 0x81, 0x84}, 0},  // ends inside an arc
        {{0x06, 0x01}, 0},
        {{0x06, 0x0B, 0x2A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0},
    };
    for (const Case& c : cases) {
        uint32_t bits = 12345;
        getECCPubKeyLengthByOID(c.oid.data(), c.oid.size(), &bits);
        EXPECT_EQ(bits, c.bits) << c.oid.size();
    }
    uint32_t bits = 7;
    getECCPubKeyLengthByOID(nullptr, 4, &bits);
    getECCPubKeyLengthByOID(cases[0].oid.data(), 0, &bits);
    EXPECT_EQ(bits, 7u);
}

TEST(Tlv, WalkerFindsSerialIssuerAndSubjectElements) {
    std::vector<unsigned char> der = ReadFixture("leaf.der");
    unsigned long lengths[3] = {};
    ASSERT_EQ(ParseTLVValue(der.data(), der.size(), nullptr, &lengths[0], nullptr, &lengths[1],
                            nullptr, &lengths[2]),
              TLV_OK);

    unsigned long expected[3] = {};
    ASSERT_EQ(ParseCertificateValue(der.data(), der.size(), nullptr, &expected[0], nullptr,
                                    &expected[1], nullptr, &expected[2]),
              1);
    std::vector<unsigned char> want[3] = {std::vector<unsigned char>(expected[0]),
                                          std::vector<unsigned char>(expected[1]),
                                          std::vector<unsigned char>(expected[2])};
    ParseCertificateValue(der.data(), der.size(), want[0].data(), &expected[0], want[1].data(),
                          &expected[1], want[2].data(), &expected[2]);
    std::vector<unsigned char> got[3] = {std::vector<unsigned char>(lengths[0]),
                                         std::vector<unsigned char>(lengths[1]),
                                         std::vector<unsigned char>(lengths[2])};
    unsigned long small = lengths[1] - 1;
    EXPECT_EQ(ParseTLVValue(der.data(), der.size(), got[0].data(), &lengths[0], got[1].data(),
                            &small, got[2].data(), &lengths[2]),
              TLV_BUFFER_TOO_SMALL);
    ASSERT_EQ(ParseTLVValue(der.data(), der.size(), got[0].data(), &lengths[0], got[1].data(),
                            &lengths[1], got[2].data(), &lengths[2]),
              TLV_OK);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], want[i]) << i;

    EXPECT_EQ(ParseTLVValue(der.data(), der.size() - 10, nullptr, &lengths[0], nullptr, &lengths[1],
                            nullptr, &lengths[2]),
              TLV_FORMAT_ERROR);
}

TEST(Tlv, HeaderForms) {
    struct Case {
        std::vector<unsigned char> bytes;
        int32_t result;
        unsigned long length, contentPosition;
    } cases[] = {
        {{0x30, 0x03, 1, 2, 3}, TLV_OK, 3, 2},
        {{0x04, 0x81, 0x01, 9}, TLV_OK, 1, 3},
        {{0x04, 0x82, 0x00, 0x02, 7, 7}, TLV_OK, 2, 4},
        {{0x1F, 0x01, 0x00}, TLV_FORMAT_ERROR, 0, 0},                 // high tag number form
        {{0x30, 0x80, 0x00, 0x00}, TLV_FORMAT_ERROR, 0, 0},           // indefinite length
        {{0x30, 0x83, 0x00, 0x00, 0x01, 0}, TLV_FORMAT_ERROR, 0, 0},  // three length bytes
        {{0x30, 0x05, 1}, TLV_FORMAT_ERROR, 0, 0},                    // content past the end
        {{0x30}, TLV_FORMAT_ERROR, 0, 0},
    };
    for (const Case& c : cases) {
        ASN1Content content{};
        EXPECT_EQ(extractASN1Content(c.bytes.data(), c.bytes.size(), 0, &content), c.result);
        if (c.result == TLV_OK) {
            EXPECT_EQ(content.tag, c.bytes[0]);
            EXPECT_EQ(content.length, c.length);
            EXPECT_EQ(content.contentPosition, c.contentPosition);
            EXPECT_EQ(content.totalSize, c.length + c.contentPosition);
            unsigned long position = 0, length = 0;
            EXPECT_EQ(getDERLength(c.bytes.data(), c.bytes.size(), 0, &position, &length), TLV_OK);
            EXPECT_EQ(position, c.contentPosition);
        }
    }
    const unsigned char source[] = {1, 2, 3};
    unsigned char reversed[3];
    r_memcpy(reversed, source, 3);
    EXPECT_EQ(reversed[0], 3);
    EXPECT_EQ(reversed[2], 1);
    EXPECT_FALSE(isSequence(source, 0));
    EXPECT_TRUE(isInteger(source, 1));
}

}  // namespace
