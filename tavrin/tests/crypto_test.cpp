// Key pair generation, signing, decryption and random numbers, checked against OpenSSL.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "module_client.h"

namespace tavrin::test {
namespace {

CK_BBOOL kYes = CK_TRUE, kNo = CK_FALSE;
const Bytes kP256 = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const Bytes kP384 = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
// The test of refusals needs a curve outside the 256 to 384 bits that the mechanism table gives
// for EC generation.
const Bytes kP521 = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};

struct KeyPair {
    CK_OBJECT_HANDLE pub = 0, priv = 0;
};

// Asks twice: with a null pointer for the length, then with a buffer of that size. A failure gives
// empty bytes, just as an empty attribute does, so callers that must tell them apart pass rv.
Bytes Read(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t, CK_RV* rv = nullptr) {
    CK_ATTRIBUTE a{t, nullptr, 0};
    CK_RV r = P11().C_GetAttributeValue(s, o, &a, 1);
    if (rv) *rv = r;
    if (r != CKR_OK) return {};
    Bytes out(a.ulValueLen);
    a.pValue = out.data();
    EXPECT_EQ(P11().C_GetAttributeValue(s, o, &a, 1), CKR_OK);
    return out;
}

// An attribute that cannot be read, or is not one byte long, counts as false.
bool ReadBool(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
    Bytes b = Read(s, o, t);
    return b.size() == 1 && b[0];
}

// Generation with the templates pkcs11-tool and the card layer send; extra attributes go to
// the private key template.
CK_RV Generate(CK_SESSION_HANDLE s, CK_ULONG bitsOrZero, const Bytes& curve, KeyPair& k,
               std::vector<CK_ATTRIBUTE> privExtra = {}, bool onToken = true) {
    // Non-zero bits choose RSA and leave the curve unread; zero chooses EC. The template stores a
    // pointer to this copy, which lives until the call below has returned.
    CK_ULONG bits = bitsOrZero;
    std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, onToken ? &kYes : &kNo, 1}};
    std::vector<CK_ATTRIBUTE> priv = {{CKA_TOKEN, onToken ? &kYes : &kNo, 1}};
    priv.insert(priv.end(), privExtra.begin(), privExtra.end());
    CK_MECHANISM m{bits ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    if (bits)
        pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
    else
        pub.push_back({CKA_EC_PARAMS, (void*)curve.data(), curve.size()});
    return P11().C_GenerateKeyPair(s, &m, pub.data(), pub.size(), priv.data(), priv.size(), &k.pub,
                                   &k.priv);
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// OpenSSL's public key from the token's public key object.
PkeyPtr PublicKey(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE pub) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    Bytes type = Read(s, pub, CKA_KEY_TYPE);
    CK_KEY_TYPE kt = 0;
    memcpy(&kt, type.data(), sizeof kt);
    BIGNUM *n = nullptr, *e = nullptr;
    // Declared outside the branches because the builder keeps only pointers to what is pushed, up
    // to OSSL_PARAM_BLD_to_param. The BIGNUMs are freed at the end for the same reason; for EC
    // they stay null, which BN_free accepts.
    Bytes point, params;
    const char* name = "RSA";
    if (kt == CKK_RSA) {
        Bytes mod = Read(s, pub, CKA_MODULUS), exp = Read(s, pub, CKA_PUBLIC_EXPONENT);
        n = BN_bin2bn(mod.data(), mod.size(), nullptr);
        e = BN_bin2bn(exp.data(), exp.size(), nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    } else {
        name = "EC";
        Bytes wrapped = Read(s, pub, CKA_EC_POINT);
        EXPECT_EQ(wrapped[0], 0x04) << "EC point is not a DER OCTET STRING";
        // Drops the OCTET STRING's tag and its length byte. One length byte is enough below 128:
        // an uncompressed P-256 point has 1 + 2 * 32 = 65 bytes, a P-384 point 97.
        point.assign(wrapped.begin() + 2, wrapped.end());
        params = Read(s, pub, CKA_EC_PARAMS);
        // Only these two curves are told apart: whatever is not kP256 is taken for P-384, so a new
        // curve needs its own name here.
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME,
                                        params == kP256 ? "prime256v1" : "secp384r1", 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    }
    OSSL_PARAM* p = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr);
    // Stays null if OpenSSL refuses the numbers; the caller then gets an empty pointer to test.
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, p);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(p);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return PkeyPtr(key, EVP_PKEY_free);
}

// Runs one whole signing operation: start, ask for the length, sign. The first failure ends the
// sequence and goes to rv with an empty result. The mechanism comes by value because C_SignInit
// wants a non-const pointer; its parameter block still belongs to the caller.
Bytes Sign(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_MECHANISM m, const Bytes& data,
           CK_RV* rv = nullptr) {
    CK_RV r = P11().C_SignInit(s, &m, key);
    if (r == CKR_OK) {
        CK_ULONG len = 0;
        // A null output buffer only asks for the length and leaves the operation active, so the
        // second call needs no new C_SignInit.
        r = P11().C_Sign(s, (CK_BYTE_PTR)data.data(), data.size(), nullptr, &len);
        Bytes out(len);
        if (r == CKR_OK)
            r = P11().C_Sign(s, (CK_BYTE_PTR)data.data(), data.size(), out.data(), &len);
        if (rv) *rv = r;
        // The answered length may be larger than the signature, so the buffer is cut to what was
        // really written.
        out.resize(r == CKR_OK ? len : 0);
        return out;
    }
    if (rv) *rv = r;
    return {};
}

// ECDSA signatures come as r || s; OpenSSL verifies the DER form.
Bytes DerEcdsa(const Bytes& raw) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // Both halves have the same fixed width: 64 bytes are a 32-byte r and a 32-byte s.
    size_t w = raw.size() / 2;
    // set0 hands the two numbers over to sig, so ECDSA_SIG_free releases them and they must not be
    // freed separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), w, nullptr), BN_bin2bn(raw.data() + w, w, nullptr));
    // Null asks i2d to allocate the buffer itself, which is why OPENSSL_free follows once it is
    // copied.
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

// Takes the message, not its hash: OpenSSL hashes it here. A signature made by a raw mechanism
// over Sha256(data) therefore verifies just like one from a mechanism that hashes by itself.
bool VerifySha256(EVP_PKEY* key, const Bytes& data, Bytes sig, bool pss = false) {
    if (EVP_PKEY_is_a(key, "EC")) sig = DerEcdsa(sig);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, key);
    if (pss) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        // Must equal the salt length in the tests' PSS parameters, 32. The mask function's hash is
        // left at OpenSSL's default, the signature's own SHA-256, which matches CKG_MGF1_SHA256.
        // pctx belongs to md and is freed with it.
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32);
    }
    bool ok = EVP_DigestVerify(md, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

Bytes Sha256(const Bytes& data) {
    Bytes out(32);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

// A file that cannot be opened reads as empty.
Bytes ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A small self-signed certificate, made here so that the test needs no files.
Bytes SelfSignedCertificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                               (const unsigned char*)"Read Only", -1, -1, 0);
    // Issuer equal to subject makes it self-issued. Names, dates and key must all be set before
    // X509_sign, because the signature covers them.
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

// Puts one token, "t", in slot 0 and leaves the user logged in on s_. Tests that log out or
// restart the module change that state for the rest of their body, so the order of their steps
// matters.
class Crypto : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        AddToken("t");
        Init();
        s_ = Open(0);
        ASSERT_EQ(Login(s_, CKU_USER, "1234"), CKR_OK);
    }
    CK_SESSION_HANDLE s_ = 0;
};

// Built on ModuleTest because Crypto's SetUp would initialise the module. The calls pass null
// pointers and made-up handles on purpose: the check for initialisation has to come before
// arguments are looked at, or another code would come back.
TEST_F(ModuleTest, BeforeInitializeEveryEntryAnswersNotInitialized) {
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG n = 0;
    const CK_RV answers[] = {
        P11().C_GetInfo(nullptr),
        P11().C_GetSlotList(CK_TRUE, nullptr, nullptr),
        P11().C_GetTokenInfo(0, nullptr),
        P11().C_GetMechanismList(0, nullptr, &n),
        P11().C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr),
        P11().C_FindObjects(1, nullptr, 0, nullptr),
        P11().C_SignInit(1, &m, 1),
        P11().C_DecryptInit(1, &m, 1),
        P11().C_EncryptInit(1, &m, 1),
        P11().C_DigestInit(1, &m),
        P11().C_GenerateKeyPair(1, &m, nullptr, 0, nullptr, 0, nullptr, nullptr),
        P11().C_GenerateRandom(1, nullptr, 0),
        P11().C_GetFunctionStatus(1),
        P11().C_CancelFunction(1),
        P11().C_WaitForSlotEvent(0, nullptr, nullptr),
        P11().C_Finalize(nullptr),
        Module()->GetCardValue(0, CV_USER_PIN_TRIES, nullptr, nullptr),
    };
    for (size_t i = 0; i < std::size(answers); ++i)
        EXPECT_EQ(answers[i], CKR_CRYPTOKI_NOT_INITIALIZED) << "entry " << i;

    // The same entries again once initialised: the two legacy calls now give their fixed answer,
    // which shows that the first code came from the missing C_Initialize.
    AddToken("t");
    Init();
    CK_SESSION_HANDLE s = Open(0);
    EXPECT_EQ(P11().C_GetFunctionStatus(s), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(P11().C_CancelFunction(s), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(P11().C_DigestKey(s, 1), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(Crypto, MechanismsAreListedWithWhatTheyDo) {
    CK_ULONG n = 0;
    ASSERT_EQ(P11().C_GetMechanismList(0, nullptr, &n), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> list(n);
    // Two entries are too few for the 13 in the table. The call must refuse and still write the
    // full count, so that a caller can enlarge its buffer and retry.
    CK_ULONG small = 2;
    EXPECT_EQ(P11().C_GetMechanismList(0, list.data(), &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, n);
    ASSERT_EQ(P11().C_GetMechanismList(0, list.data(), &n), CKR_OK);
    struct {
        CK_MECHANISM_TYPE type;
        CK_FLAGS flags;
        CK_ULONG min, max;
    } cases[] = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR, 1024, 4096},
        {CKM_EC_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR, 256, 384},
        {CKM_RSA_PKCS, CKF_SIGN | CKF_VERIFY | CKF_ENCRYPT | CKF_DECRYPT, 1024, 4096},
        {CKM_SHA256_RSA_PKCS, CKF_SIGN | CKF_VERIFY, 1024, 4096},
        {CKM_RSA_PKCS_PSS, CKF_SIGN | CKF_VERIFY, 1024, 4096},
        {CKM_SHA256_RSA_PKCS_PSS, CKF_SIGN | CKF_VERIFY, 1024, 4096},
        {CKM_RSA_PKCS_OAEP, CKF_ENCRYPT | CKF_DECRYPT, 1024, 4096},
        {CKM_ECDSA, CKF_SIGN | CKF_VERIFY, 256, 384},
        {CKM_ECDSA_SHA256, CKF_SIGN | CKF_VERIFY, 256, 384},
        {CKM_SHA_1, CKF_DIGEST, 0, 0},
        {CKM_SHA256, CKF_DIGEST, 0, 0},
        {CKM_SHA384, CKF_DIGEST, 0, 0},
        {CKM_SHA512, CKF_DIGEST, 0, 0},
    };
    // The equal count, together with finding each case in the list below, rules out mechanisms
    // that the table does not name.
    EXPECT_EQ(n, std::size(cases));
    for (const auto& c : cases) {
        EXPECT_NE(std::find(list.begin(), list.end(), c.type), list.end()) << c.type;
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(P11().C_GetMechanismInfo(0, c.type, &info), CKR_OK) << c.type;
        // The mask keeps only the operations compared here; other flags a mechanism may report,
        // such as those describing curves, do not fail the test.
        EXPECT_EQ(info.flags & (CKF_GENERATE_KEY_PAIR | CKF_SIGN | CKF_DECRYPT | CKF_VERIFY |
                                CKF_ENCRYPT | CKF_DIGEST),
                  c.flags)
            << c.type;
        EXPECT_EQ(info.ulMinKeySize, c.min);
        EXPECT_EQ(info.ulMaxKeySize, c.max);
    }
    CK_MECHANISM_INFO info{};
    // A mechanism outside the list must be refused by name as well, not just left out.
    EXPECT_EQ(P11().C_GetMechanismInfo(0, CKM_SHA224, &info), CKR_MECHANISM_INVALID);
    EXPECT_TRUE(Flags(0) & CKF_RNG);
}

// One key to generate. RSA cases set bits and leave the curve empty; EC cases have bits 0. The
// signature size is the modulus in bytes (2048 / 8 = 256), or for EC twice the field size (2 * 32
// = 64, 2 * 48 = 96).
struct GeneratedCase {
    const char* name;
    CK_ULONG bits;
    Bytes curve;
    size_t signatureSize;
};

class Generated : public Crypto, public ::testing::WithParamInterface<GeneratedCase> {};

TEST_P(Generated, KeyPairIsLocalSensitiveSignsAndStaysOnTheToken) {
    const GeneratedCase& c = GetParam();
    KeyPair k;
    ASSERT_EQ(Generate(s_, c.bits, c.curve, k), CKR_OK);
    for (CK_ATTRIBUTE_TYPE t : {CKA_SENSITIVE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE,
                                CKA_LOCAL, CKA_PRIVATE, CKA_SIGN})
        EXPECT_TRUE(ReadBool(s_, k.priv, t)) << std::hex << t;
    EXPECT_FALSE(ReadBool(s_, k.priv, CKA_EXTRACTABLE));
    EXPECT_TRUE(ReadBool(s_, k.pub, CKA_LOCAL));
    CK_RV rv;
    // The secret part sits under a different attribute per key type. The value is ignored; what
    // counts is that the refusal names sensitivity and not a missing attribute.
    Read(s_, k.priv, c.bits ? CKA_PRIVATE_EXPONENT : CKA_VALUE, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
    Bytes mechanism = Read(s_, k.priv, CKA_KEY_GEN_MECHANISM);
    CK_MECHANISM_TYPE gen = 0;
    memcpy(&gen, mechanism.data(), sizeof gen);
    EXPECT_EQ(gen, c.bits ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN);

    // The identifier an import would derive: SHA-1 of the modulus or of the point's X.
    Bytes id = Read(s_, k.priv, CKA_ID);
    EXPECT_EQ(id, Read(s_, k.pub, CKA_ID));
    Bytes basis = c.bits ? Read(s_, k.pub, CKA_MODULUS) : Read(s_, k.pub, CKA_EC_POINT);
    // The stored point is tag, length, format byte, X, Y. For P-256 that makes 67 bytes: skip 3,
    // and half of the remaining 64 is the 32-byte X. For P-384, 99 bytes give 48.
    if (!c.bits) basis = Bytes(basis.begin() + 3, basis.begin() + 3 + (basis.size() - 3) / 2);
    Bytes sha1(SHA_DIGEST_LENGTH);
    SHA1(basis.data(), basis.size(), sha1.data());
    EXPECT_EQ(id, sha1);
    if (c.bits) {
        // Also shows that the modulus is stored without a leading zero byte: 256 * 8 is 2048,
        // while 257 bytes would give 2056.
        EXPECT_EQ(Read(s_, k.pub, CKA_MODULUS).size() * 8, c.bits);
    }

    // Kept in the token file: still there, and still signing, after a restart.
    Fini();
    Init();
    // The session ended with Fini, so the test opens and logs in anew. The key handles are looked
    // up again too, instead of relying on the old values.
    s_ = Open(0);
    ASSERT_EQ(Login(s_, CKU_USER, "1234"), CKR_OK);
    // Both halves carry the same CKA_ID, so the class is what separates them in the two searches.
    CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY, pub = CKO_PUBLIC_KEY;
    std::vector<CK_ATTRIBUTE> findPriv = {{CKA_CLASS, &priv, sizeof priv},
                                          {CKA_ID, id.data(), id.size()}};
    std::vector<CK_ATTRIBUTE> findPub = {{CKA_CLASS, &pub, sizeof pub},
                                         {CKA_ID, id.data(), id.size()}};
    CK_ULONG n = 0;
    ASSERT_EQ(P11().C_FindObjectsInit(s_, findPriv.data(), 2), CKR_OK);
    ASSERT_EQ(P11().C_FindObjects(s_, &k.priv, 1, &n), CKR_OK);
    ASSERT_EQ(P11().C_FindObjectsFinal(s_), CKR_OK);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(P11().C_FindObjectsInit(s_, findPub.data(), 2), CKR_OK);
    ASSERT_EQ(P11().C_FindObjects(s_, &k.pub, 1, &n), CKR_OK);
    ASSERT_EQ(P11().C_FindObjectsFinal(s_), CKR_OK);
    ASSERT_EQ(n, 1u);

    // Built from the reloaded public object, so the checks below also show that what was stored
    // fits the private key.
    PkeyPtr key = PublicKey(s_, k.pub);
    ASSERT_TRUE(key);
    Bytes data = {'e', 'n', 'r', 'o', 'l'};
    CK_MECHANISM hashed{c.bits ? CKM_SHA256_RSA_PKCS : CKM_ECDSA_SHA256, nullptr, 0};
    Bytes sig = Sign(s_, k.priv, hashed, data, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(sig.size(), c.signatureSize);
    EXPECT_TRUE(VerifySha256(key.get(), data, sig));

    if (c.bits) {
        CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss};
        EXPECT_TRUE(VerifySha256(key.get(), data, Sign(s_, k.priv, m, data), true));
        // The raw mechanism gets the finished hash where the previous one got the message. Both
        // must satisfy the same check, which hashes the message itself. The parameters are shared,
        // since the hash and the salt length do not change.
        m.mechanism = CKM_RSA_PKCS_PSS;
        EXPECT_TRUE(VerifySha256(key.get(), data, Sign(s_, k.priv, m, Sha256(data)), true));
    } else {
        CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
        // Raw ECDSA signs the hash it is given, so the SHA-256 is computed here and the check
        // still takes the message.
        Bytes raw = Sign(s_, k.priv, m, Sha256(data));
        EXPECT_EQ(raw.size(), c.signatureSize);
        EXPECT_TRUE(VerifySha256(key.get(), data, raw));
    }
}

// The name becomes the end of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Keys, Generated,
                         ::testing::Values(GeneratedCase{"rsa2048", 2048, {}, 256},
                                           GeneratedCase{"p256", 0, kP256, 64},
                                           GeneratedCase{"p384", 0, kP384, 96}),
                         [](const auto& param) { return std::string(param.param.name); });

// Follows one session key from readable to sensitive. The two history attributes depend on what
// the key once was, so they must not follow the current setting.
TEST_F(Crypto, ExtractableKeyIsNeitherAlwaysSensitiveNorNeverExtractable) {
    KeyPair k;
    ASSERT_EQ(
        Generate(s_, 0, kP256, k, {{CKA_SENSITIVE, &kNo, 1}, {CKA_EXTRACTABLE, &kYes, 1}}, false),
        CKR_OK);
    EXPECT_FALSE(ReadBool(s_, k.priv, CKA_ALWAYS_SENSITIVE));
    EXPECT_FALSE(ReadBool(s_, k.priv, CKA_NEVER_EXTRACTABLE));
    // An extractable, non-sensitive key gives its private value out: 32 bytes for P-256.
    EXPECT_EQ(Read(s_, k.priv, CKA_VALUE).size(), 32u);
    CK_ATTRIBUTE sensitive{CKA_SENSITIVE, &kYes, 1};
    // Sensitivity may be switched on later and takes effect at once: the read that worked above is
    // refused below.
    ASSERT_EQ(P11().C_SetAttributeValue(s_, k.priv, &sensitive, 1), CKR_OK);
    CK_RV rv;
    Read(s_, k.priv, CKA_VALUE, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_FALSE(ReadBool(s_, k.priv, CKA_ALWAYS_SENSITIVE)) << "it was readable once";
    CK_ATTRIBUTE fixed{CKA_ALWAYS_SENSITIVE, &kYes, 1};
    // The token keeps this attribute itself; a caller cannot set it, even on a key that is
    // sensitive by now.
    EXPECT_EQ(P11().C_SetAttributeValue(s_, k.priv, &fixed, 1), CKR_ATTRIBUTE_READ_ONLY);
}

TEST_F(Crypto, GenerationRefusesWhatItCannotMake) {
    KeyPair k;
    CK_ULONG bits = 2048;
    CK_OBJECT_CLASS wrongClass = CKO_SECRET_KEY;
    Bytes value(32, 1);
    // 512 and 8192 lie on either side of the 1024 to 4096 that the mechanism table promises.
    EXPECT_EQ(Generate(s_, 512, {}, k), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(Generate(s_, 8192, {}, k), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(Generate(s_, 0, kP521, k), CKR_CURVE_NOT_SUPPORTED);
    EXPECT_EQ(Generate(s_, 0, {0x04, 0x01, 0x00}, k), CKR_CURVE_NOT_SUPPORTED);
    // The private value is a result of generation, so a template that brings its own is refused
    // and not quietly ignored.
    EXPECT_EQ(Generate(s_, 0, kP256, k, {{CKA_VALUE, value.data(), value.size()}}),
              CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(Generate(s_, 0, kP256, k, {{CKA_CLASS, &wrongClass, sizeof wrongClass}}),
              CKR_TEMPLATE_INCONSISTENT);
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    // Serves as both templates. Without CKA_MODULUS_BITS in the public one, the module cannot know
    // what size to make.
    CK_ATTRIBUTE none{CKA_TOKEN, &kYes, 1};
    EXPECT_EQ(P11().C_GenerateKeyPair(s_, &m, &none, 1, &none, 1, &k.pub, &k.priv),
              CKR_TEMPLATE_INCOMPLETE);
    // A mechanism the token does have, but for signing and encrypting; generation must tell the
    // difference.
    m.mechanism = CKM_RSA_PKCS;
    CK_ATTRIBUTE size{CKA_MODULUS_BITS, &bits, sizeof bits};
    EXPECT_EQ(P11().C_GenerateKeyPair(s_, &m, &size, 1, &none, 1, &k.pub, &k.priv),
              CKR_MECHANISM_INVALID);

    // The pair is meant for the token, which a read-only session may not change, even though the
    // user is logged in.
    CK_SESSION_HANDLE ro = Open(0, false);
    EXPECT_EQ(Generate(ro, 0, kP256, k), CKR_SESSION_READ_ONLY);
    // Must come after the cases above, which rely on the login.
    ASSERT_EQ(P11().C_Logout(s_), CKR_OK);
    EXPECT_EQ(Generate(s_, 0, kP256, k), CKR_USER_NOT_LOGGED_IN);
    Token onDisk;
    std::string error;
    // Reads the file itself and not the module's view, so objects that were written by mistake
    // would show even if the module hid them.
    ASSERT_TRUE(ReadTokenFile(PathOf("t"), onDisk, error)) << error;
    EXPECT_TRUE(onDisk.objects.empty()) << "a refused generation left objects";
}

TEST_F(Crypto, SigningFollowsTheStandardsCallConventions) {
    KeyPair rsa, ec;
    ASSERT_EQ(Generate(s_, 2048, {}, rsa, {}, false), CKR_OK);
    ASSERT_EQ(Generate(s_, 0, kP256, ec, {}, false), CKR_OK);
    // 51 bytes is the size of a SHA-256 DigestInfo, 19 + 32. The content does not matter:
    // CKM_RSA_PKCS pads what it is given.
    Bytes digestInfo(51, 0x11);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};

    ASSERT_EQ(P11().C_SignInit(s_, &pkcs, rsa.priv), CKR_OK);
    // The refused second start must leave the first operation intact, since the calls below go on
    // using it.
    EXPECT_EQ(P11().C_SignInit(s_, &pkcs, rsa.priv), CKR_OPERATION_ACTIVE);
    CK_ULONG len = 0;
    ASSERT_EQ(P11().C_Sign(s_, digestInfo.data(), digestInfo.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 256u);
    Bytes sig(len);
    // Neither the length question nor a short buffer ends the operation; only the successful
    // signature does. That is why the call after it finds nothing to finish.
    CK_ULONG small = 10;
    EXPECT_EQ(P11().C_Sign(s_, digestInfo.data(), digestInfo.size(), sig.data(), &small),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, 256u);
    ASSERT_EQ(P11().C_Sign(s_, digestInfo.data(), digestInfo.size(), sig.data(), &len), CKR_OK);
    EXPECT_EQ(P11().C_Sign(s_, digestInfo.data(), digestInfo.size(), sig.data(), &len),
              CKR_OPERATION_NOT_INITIALIZED);

    // The signature is the raw PKCS#1 v1.5 padding of the input under the private key.
    PkeyPtr key = PublicKey(s_, rsa.pub);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    EVP_PKEY_verify_recover_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    Bytes recovered(256);
    size_t rlen = recovered.size();
    // Gives back the padded content instead of comparing it. No digest is set on the context, so
    // OpenSSL returns the bytes as they are: 51 out of the 256-byte block.
    ASSERT_EQ(EVP_PKEY_verify_recover(ctx, recovered.data(), &rlen, sig.data(), sig.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    recovered.resize(rlen);
    EXPECT_EQ(recovered, digestInfo);

    // Multi-part hashing gives what the one-part call gives (PKCS#1 v1.5 is deterministic).
    CK_MECHANISM sha{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes whole = Sign(s_, rsa.priv, sha, digestInfo);
    ASSERT_EQ(P11().C_SignInit(s_, &sha, rsa.priv), CKR_OK);
    ASSERT_EQ(P11().C_SignUpdate(s_, digestInfo.data(), 20), CKR_OK);
    ASSERT_EQ(P11().C_SignUpdate(s_, digestInfo.data() + 20, digestInfo.size() - 20), CKR_OK);
    // The length is both input and output, so it is set back to the buffer's size before the call.
    len = sig.size();
    ASSERT_EQ(P11().C_SignFinal(s_, sig.data(), &len), CKR_OK);
    EXPECT_EQ(sig, whole);

    // A refusal may come from C_SignInit or from C_Sign; the helper Sign reports whichever came
    // first. The long input is over the limit because padding takes 11 bytes: 256 - 11 = 245, and
    // 250 does not fit.
    struct {
        const char* what;
        CK_MECHANISM m;
        CK_OBJECT_HANDLE key;
        Bytes data;
        CK_RV want;
    } refusals[] = {
        {"RSA mechanism, EC key", pkcs, ec.priv, digestInfo, CKR_KEY_TYPE_INCONSISTENT},
        {"public key", pkcs, rsa.pub, digestInfo, CKR_KEY_TYPE_INCONSISTENT},
        {"no such key", pkcs, 9999, digestInfo, CKR_KEY_HANDLE_INVALID},
        {"not a signing mechanism",
         {CKM_RSA_PKCS_OAEP, nullptr, 0},
         rsa.priv,
         digestInfo,
         CKR_MECHANISM_INVALID},
        {"input longer than the modulus allows", pkcs, rsa.priv, Bytes(250, 1), CKR_DATA_LEN_RANGE},
        {"PSS without parameters",
         {CKM_RSA_PKCS_PSS, nullptr, 0},
         rsa.priv,
         Bytes(32, 1),
         CKR_MECHANISM_PARAM_INVALID},
        {"ECDSA of nothing", {CKM_ECDSA, nullptr, 0}, ec.priv, {}, CKR_DATA_LEN_RANGE},
    };
    for (const auto& r : refusals) {
        CK_RV rv;
        Sign(s_, r.key, r.m, r.data, &rv);
        EXPECT_EQ(rv, r.want) << r.what;
        // Whatever refused the request, no operation may stay active, or the next C_SignInit would
        // answer CKR_OPERATION_ACTIVE.
        EXPECT_EQ(P11().C_Sign(s_, digestInfo.data(), 1, nullptr, &len),
                  CKR_OPERATION_NOT_INITIALIZED)
            << r.what << ": operation left going";
    }
    CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_MECHANISM pssMech{CKM_RSA_PKCS_PSS, &pss, sizeof pss};
    CK_RV rv;
    // PSS with SHA-256 takes exactly 32 bytes, so 20 are refused even though they would fit in the
    // block.
    Sign(s_, rsa.priv, pssMech, Bytes(20, 1), &rv);
    EXPECT_EQ(rv, CKR_DATA_LEN_RANGE) << "PSS input must be the hash";

    // Comes last because it takes the key's right to sign; from here on it is refused already at
    // C_SignInit.
    CK_ATTRIBUTE noSign{CKA_SIGN, &kNo, 1};
    ASSERT_EQ(P11().C_SetAttributeValue(s_, ec.priv, &noSign, 1), CKR_OK);
    CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    EXPECT_EQ(P11().C_SignInit(s_, &ecdsa, ec.priv), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

TEST_F(Crypto, LogoutEndsWhatAPrivateKeyWasDoing) {
    KeyPair k;
    ASSERT_EQ(Generate(s_, 0, kP256, k), CKR_OK);
    CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
    // Started while logged in, so the logout falls between start and signature.
    ASSERT_EQ(P11().C_SignInit(s_, &m, k.priv), CKR_OK);
    ASSERT_EQ(P11().C_Logout(s_), CKR_OK);
    Bytes hash(32, 1), sig(64);
    CK_ULONG len = sig.size();
    // The buffer is large enough and the hash has a valid length, so the lost login is the only
    // thing left to refuse. A private key's handle stops being valid at logout, for the running
    // operation as for a new one.
    EXPECT_EQ(P11().C_Sign(s_, hash.data(), hash.size(), sig.data(), &len), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(P11().C_SignInit(s_, &m, k.priv), CKR_KEY_HANDLE_INVALID);
}

TEST_F(Crypto, DecryptionUndoesOpenSslEncryption) {
    KeyPair k;
    ASSERT_EQ(Generate(s_, 2048, {}, k), CKR_OK);
    PkeyPtr key = PublicKey(s_, k.pub);
    Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};
    Bytes label = {'l', 'b', 'l'};
    struct {
        const char* what;
        bool oaep;
        Bytes label;
    } cases[] = {{"PKCS#1 v1.5", false, {}}, {"OAEP", true, {}}, {"OAEP with label", true, label}};
    for (const auto& c : cases) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
        EVP_PKEY_encrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, c.oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING);
        if (c.oaep) {
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
            // set0 takes ownership of the label and later frees it with OPENSSL_free, so it gets a
            // copy from OpenSSL's allocator and not the vector's memory. 3 is the length of "lbl".
            if (!c.label.empty())
                EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, OPENSSL_memdup(c.label.data(), 3), 3);
        }
        Bytes cipher(256);
        size_t clen = cipher.size();
        ASSERT_EQ(EVP_PKEY_encrypt(ctx, cipher.data(), &clen, secret.data(), secret.size()), 1);
        EVP_PKEY_CTX_free(ctx);

        // Hash, mask function and label must equal what OpenSSL used above, or the padding check
        // fails. An empty label is passed with length 0.
        CK_RSA_PKCS_OAEP_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED,
                                       (void*)c.label.data(), c.label.size()};
        CK_MECHANISM m{c.oaep ? CKM_RSA_PKCS_OAEP : CKM_RSA_PKCS, c.oaep ? &params : nullptr,
                       c.oaep ? sizeof params : 0};
        ASSERT_EQ(P11().C_DecryptInit(s_, &m, k.priv), CKR_OK) << c.what;
        // The length answered first may be more than the plain text needs. The second call sets
        // the true one, 6 for "secret", and the buffer is cut to it.
        CK_ULONG len = 0;
        ASSERT_EQ(P11().C_Decrypt(s_, cipher.data(), clen, nullptr, &len), CKR_OK) << c.what;
        Bytes plain(len);
        ASSERT_EQ(P11().C_Decrypt(s_, cipher.data(), clen, plain.data(), &len), CKR_OK) << c.what;
        plain.resize(len);
        EXPECT_EQ(plain, secret) << c.what;
    }
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    Bytes shortInput(100, 1), out(256);
    CK_ULONG len = out.size();
    ASSERT_EQ(P11().C_DecryptInit(s_, &pkcs, k.priv), CKR_OK);
    // An RSA cipher text is exactly as long as the modulus: 256 bytes here, so 100 are refused by
    // length alone.
    EXPECT_EQ(P11().C_Decrypt(s_, shortInput.data(), shortInput.size(), out.data(), &len),
              CKR_ENCRYPTED_DATA_LEN_RANGE);
    CK_ATTRIBUTE noDecrypt{CKA_DECRYPT, &kNo, 1};
    ASSERT_EQ(P11().C_SetAttributeValue(s_, k.priv, &noDecrypt, 1), CKR_OK);
    EXPECT_EQ(P11().C_DecryptInit(s_, &pkcs, k.priv), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

// Verification answers OK only for the token's own signature of exactly this data.
TEST_F(Crypto, PublicKeysVerifyWhatThePrivateKeysSigned) {
    KeyPair rsa, ec;
    ASSERT_EQ(Generate(s_, 2048, {}, rsa, {}, false), CKR_OK);
    ASSERT_EQ(Generate(s_, 0, kP256, ec, {}, false), CKR_OK);
    CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
    Bytes message(100, 0x5a), hash = Sha256(message), digestInfo(51, 0x11);
    struct {
        const char* what;
        CK_MECHANISM m;
        // A reference, so the table uses the pairs generated above without copying them.
        KeyPair& key;
        Bytes data;
    } cases[] = {
        {"RSA PKCS#1", {CKM_RSA_PKCS, nullptr, 0}, rsa, digestInfo},
        {"SHA-256 RSA", {CKM_SHA256_RSA_PKCS, nullptr, 0}, rsa, message},
        {"RSA PSS", {CKM_RSA_PKCS_PSS, &pss, sizeof pss}, rsa, hash},
        {"SHA-256 RSA PSS", {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss}, rsa, message},
        {"ECDSA", {CKM_ECDSA, nullptr, 0}, ec, hash},
        {"SHA-256 ECDSA", {CKM_ECDSA_SHA256, nullptr, 0}, ec, message},
    };
    // Answers with the code from C_VerifyInit if that fails, otherwise with the one from C_Verify.
    // Data and signature come by value because the module's functions take non-const pointers.
    auto verify = [&](CK_MECHANISM m, CK_OBJECT_HANDLE key, Bytes data, Bytes sig) {
        CK_RV rv = P11().C_VerifyInit(s_, &m, key);
        if (rv != CKR_OK) return rv;
        return P11().C_Verify(s_, data.data(), data.size(), sig.data(), sig.size());
    };
    for (auto& c : cases) {
        Bytes sig = Sign(s_, c.key.priv, c.m, c.data);
        ASSERT_FALSE(sig.empty()) << c.what;
        EXPECT_EQ(verify(c.m, c.key.pub, c.data, sig), CKR_OK) << c.what;
        Bytes bent = sig;
        // One flipped bit in the middle. For a 64-byte ECDSA signature that is byte 32, the first
        // of s; for RSA it is byte 128.
        bent[bent.size() / 2] ^= 1;
        EXPECT_EQ(verify(c.m, c.key.pub, c.data, bent), CKR_SIGNATURE_INVALID) << c.what;
        Bytes other = c.data;
        other[0] ^= 1;
        EXPECT_EQ(verify(c.m, c.key.pub, other, sig), CKR_SIGNATURE_INVALID) << c.what;
        // One byte short, 255 for RSA or 63 for P-256, gets a code of its own, so a caller can
        // tell a wrong size from a wrong signature.
        EXPECT_EQ(verify(c.m, c.key.pub, c.data, Bytes(sig.begin(), sig.end() - 1)),
                  CKR_SIGNATURE_LEN_RANGE)
            << c.what;
        // Verification belongs to the public half; the private one is refused although it is part
        // of the same pair.
        EXPECT_EQ(verify(c.m, c.key.priv, c.data, sig), CKR_KEY_TYPE_INCONSISTENT) << c.what;
    }
    // In parts, for the mechanisms that hash.
    CK_MECHANISM sha{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes sig = Sign(s_, rsa.priv, sha, message);
    ASSERT_EQ(P11().C_VerifyInit(s_, &sha, rsa.pub), CKR_OK);
    ASSERT_EQ(P11().C_VerifyUpdate(s_, message.data(), 30), CKR_OK);
    ASSERT_EQ(P11().C_VerifyUpdate(s_, message.data() + 30, message.size() - 30), CKR_OK);
    EXPECT_EQ(P11().C_VerifyFinal(s_, sig.data(), sig.size()), CKR_OK);
    // The final call ended the operation, so the same signature cannot be checked twice without a
    // new start.
    EXPECT_EQ(P11().C_VerifyFinal(s_, sig.data(), sig.size()), CKR_OPERATION_NOT_INITIALIZED);
    CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    ASSERT_EQ(P11().C_VerifyInit(s_, &ecdsa, ec.pub), CKR_OK);
    // Raw ECDSA works on a finished hash and does no hashing itself, so there is nothing to feed
    // in parts.
    EXPECT_EQ(P11().C_VerifyUpdate(s_, hash.data(), hash.size()), CKR_FUNCTION_NOT_SUPPORTED);

    CK_ATTRIBUTE noVerify{CKA_VERIFY, &kNo, 1};
    ASSERT_EQ(P11().C_SetAttributeValue(s_, ec.pub, &noVerify, 1), CKR_OK);
    EXPECT_EQ(P11().C_VerifyInit(s_, &ecdsa, ec.pub), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

TEST_F(Crypto, PublicKeyEncryptionIsUndoneByThePrivateKey) {
    KeyPair k;
    ASSERT_EQ(Generate(s_, 2048, {}, k, {}, false), CKR_OK);
    Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'}, label = {'l', 'b', 'l'};
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label.data(),
                                 label.size()};
    CK_MECHANISM mechanisms[] = {{CKM_RSA_PKCS, nullptr, 0},
                                 {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep}};
    for (CK_MECHANISM& m : mechanisms) {
        ASSERT_EQ(P11().C_EncryptInit(s_, &m, k.pub), CKR_OK) << m.mechanism;
        CK_ULONG len = 0;
        ASSERT_EQ(P11().C_Encrypt(s_, secret.data(), secret.size(), nullptr, &len), CKR_OK);
        // The cipher text is as long as the modulus, however short the input.
        EXPECT_EQ(len, 256u);
        Bytes cipher(len);
        ASSERT_EQ(P11().C_Encrypt(s_, secret.data(), secret.size(), cipher.data(), &len), CKR_OK);
        EXPECT_NE(Bytes(cipher.begin(), cipher.begin() + 6), secret);
        ASSERT_EQ(P11().C_DecryptInit(s_, &m, k.priv), CKR_OK);
        // No length question this time: the buffer has the full modulus size, and the call lowers
        // len to the real length.
        Bytes plain(256);
        len = plain.size();
        ASSERT_EQ(P11().C_Decrypt(s_, cipher.data(), cipher.size(), plain.data(), &len), CKR_OK);
        plain.resize(len);
        EXPECT_EQ(plain, secret) << m.mechanism;

        // One byte over the limit in both cases. PKCS#1 v1.5 leaves 256 - 11 = 245 bytes; OAEP
        // with SHA-256 leaves 256 - 2 * 32 - 2 = 190.
        Bytes tooLong(m.mechanism == CKM_RSA_PKCS ? 246 : 191, 1), out(256);
        len = out.size();
        ASSERT_EQ(P11().C_EncryptInit(s_, &m, k.pub), CKR_OK);
        EXPECT_EQ(P11().C_Encrypt(s_, tooLong.data(), tooLong.size(), out.data(), &len),
                  CKR_DATA_LEN_RANGE)
            << m.mechanism;
    }
    // Encryption wants the public half, and below it wants a mechanism that encrypts: a signing
    // mechanism is refused even with the right key.
    EXPECT_EQ(P11().C_EncryptInit(s_, &mechanisms[0], k.priv), CKR_KEY_TYPE_INCONSISTENT);
    CK_MECHANISM sign{CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(P11().C_EncryptInit(s_, &sign, k.pub), CKR_MECHANISM_INVALID);
}

TEST_F(Crypto, DigestsAreOpenSslsInOneOrManyParts) {
    Bytes data(1000);
    // Values vary along the buffer, wrapping at 256 (index 37 gives 259, stored as 3), so lost or
    // swapped parts would change the digest.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    struct {
        CK_MECHANISM_TYPE mechanism;
        const char* name;
    } cases[] = {{CKM_SHA_1, "SHA1"},
                 {CKM_SHA256, "SHA256"},
                 {CKM_SHA384, "SHA384"},
                 {CKM_SHA512, "SHA512"}};
    for (const auto& c : cases) {
        // Room for the longest digest OpenSSL has; cut to the real length once that is known.
        Bytes want(EVP_MAX_MD_SIZE);
        unsigned int wantLen = 0;
        ASSERT_EQ(EVP_Digest(data.data(), data.size(), want.data(), &wantLen,
                             EVP_get_digestbyname(c.name), nullptr),
                  1);
        want.resize(wantLen);
        CK_MECHANISM m{c.mechanism, nullptr, 0};
        ASSERT_EQ(P11().C_DigestInit(s_, &m), CKR_OK) << c.name;
        EXPECT_EQ(P11().C_DigestInit(s_, &m), CKR_OPERATION_ACTIVE) << c.name;
        CK_ULONG len = 0;
        ASSERT_EQ(P11().C_Digest(s_, data.data(), data.size(), nullptr, &len), CKR_OK);
        EXPECT_EQ(len, wantLen) << c.name;
        Bytes got(len);
        // Below the shortest digest here, 20 bytes for SHA-1. As with signing, a short buffer
        // keeps the operation going, so the next call still succeeds.
        CK_ULONG small = 4;
        EXPECT_EQ(P11().C_Digest(s_, data.data(), data.size(), got.data(), &small),
                  CKR_BUFFER_TOO_SMALL);
        ASSERT_EQ(P11().C_Digest(s_, data.data(), data.size(), got.data(), &len), CKR_OK);
        EXPECT_EQ(got, want) << c.name;

        ASSERT_EQ(P11().C_DigestInit(s_, &m), CKR_OK);
        // 333 + 667 = 1000, and neither part is a multiple of the hashes' 64- or 128-byte blocks,
        // so a partly filled block has to be carried over between calls.
        ASSERT_EQ(P11().C_DigestUpdate(s_, data.data(), 333), CKR_OK);
        ASSERT_EQ(P11().C_DigestUpdate(s_, data.data() + 333, data.size() - 333), CKR_OK);
        len = got.size();
        ASSERT_EQ(P11().C_DigestFinal(s_, got.data(), &len), CKR_OK);
        EXPECT_EQ(got, want) << c.name << " in parts";
    }
    CK_MECHANISM none{CKM_SHA224, nullptr, 0};
    EXPECT_EQ(P11().C_DigestInit(s_, &none), CKR_MECHANISM_INVALID);
}

// Key material, a certificate's value and a private key's privacy stay as created; the
// refusal leaves the token file as it was. Names and usage may still change.
TEST_F(Crypto, KeyMaterialAndCertificateValuesAreReadOnly) {
    KeyPair rsa, ec;
    ASSERT_EQ(Generate(s_, 2048, {}, rsa), CKR_OK);
    ASSERT_EQ(Generate(s_, 0, kP256, ec), CKR_OK);
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    Bytes der = SelfSignedCertificate();
    CK_ATTRIBUTE certTemplate[] = {{CKA_CLASS, &certClass, sizeof certClass},
                                   {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                   {CKA_TOKEN, &kYes, 1},
                                   {CKA_VALUE, der.data(), der.size()}};
    CK_OBJECT_HANDLE cert = 0;
    ASSERT_EQ(P11().C_CreateObject(s_, certTemplate, std::size(certTemplate), &cert), CKR_OK);
    // Taken after the last object is created, so that a later difference can only come from the
    // refused changes.
    Bytes before = ReadWhole(PathOf("t"));

    // Stands in as the new value wherever the content does not matter: the attribute's type alone
    // must decide the refusal.
    Bytes filler(32, 3);
    struct {
        const char* what;
        CK_OBJECT_HANDLE object;
        CK_ATTRIBUTE_TYPE type;
        Bytes value;
    } cases[] = {
        {"RSA modulus", rsa.priv, CKA_MODULUS, filler},
        {"RSA public exponent", rsa.priv, CKA_PUBLIC_EXPONENT, {3}},
        {"RSA private exponent", rsa.priv, CKA_PRIVATE_EXPONENT, filler},
        {"RSA prime 1", rsa.priv, CKA_PRIME_1, filler},
        {"RSA prime 2", rsa.priv, CKA_PRIME_2, filler},
        {"RSA exponent 1", rsa.priv, CKA_EXPONENT_1, filler},
        {"RSA exponent 2", rsa.priv, CKA_EXPONENT_2, filler},
        {"RSA coefficient", rsa.priv, CKA_COEFFICIENT, filler},
        {"RSA public modulus", rsa.pub, CKA_MODULUS, filler},
        {"RSA public key's exponent", rsa.pub, CKA_PUBLIC_EXPONENT, {3}},
        {"EC private value", ec.priv, CKA_VALUE, filler},
        {"EC private parameters", ec.priv, CKA_EC_PARAMS, kP384},
        {"EC point", ec.pub, CKA_EC_POINT, filler},
        {"EC public parameters", ec.pub, CKA_EC_PARAMS, kP384},
        {"private key made public", rsa.priv, CKA_PRIVATE, {CK_FALSE}},
        {"EC private key made public", ec.priv, CKA_PRIVATE, {CK_FALSE}},
        {"certificate value", cert, CKA_VALUE, filler},
    };
    for (auto& c : cases) {
        CK_ATTRIBUTE a{c.type, c.value.data(), c.value.size()};
        EXPECT_EQ(P11().C_SetAttributeValue(s_, c.object, &a, 1), CKR_ATTRIBUTE_READ_ONLY)
            << c.what;
    }
    EXPECT_EQ(ReadWhole(PathOf("t")), before) << "a refused change reached the token file";
    // The file comparison cannot show a change made only in memory; a signature that still
    // verifies can. The temporary key lives until the end of the full expression, so the raw
    // pointer stays valid during the check.
    Bytes sig = Sign(s_, rsa.priv, {CKM_SHA256_RSA_PKCS, nullptr, 0}, Bytes(10, 1));
    EXPECT_TRUE(VerifySha256(PublicKey(s_, rsa.pub).get(), Bytes(10, 1), sig));

    char label[] = "renamed";
    // Leaves out the terminating zero: the label is 7 bytes long.
    CK_ATTRIBUTE rename{CKA_LABEL, label, sizeof label - 1};
    for (CK_OBJECT_HANDLE o : {rsa.priv, ec.pub, cert})
        EXPECT_EQ(P11().C_SetAttributeValue(s_, o, &rename, 1), CKR_OK);
    // Privacy may be switched on for a certificate, while the table above shows that it cannot be
    // switched off for a private key.
    CK_ATTRIBUTE certPublic{CKA_PRIVATE, &kYes, 1};
    EXPECT_EQ(P11().C_SetAttributeValue(s_, cert, &certPublic, 1), CKR_OK)
        << "a certificate may still be made private";
}

TEST_F(Crypto, RandomBytesComeFromTheGenerator) {
    Bytes a(32), b(32);
    ASSERT_EQ(P11().C_GenerateRandom(s_, a.data(), a.size()), CKR_OK);
    ASSERT_EQ(P11().C_GenerateRandom(s_, b.data(), b.size()), CKR_OK);
    // Two equal draws of 32 bytes, or one that is all zeros, are too unlikely to occur with a
    // working generator.
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(32, 0));
    EXPECT_EQ(P11().C_GenerateRandom(s_, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(P11().C_GenerateRandom(999, a.data(), 4), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Crypto, SecretKeyGetsEveryStandardKeyAttribute) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GENERIC_SECRET;
    Bytes value(16, 7);
    // Gives only class, type and value. The attributes read below must therefore come from the
    // module's own defaults.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(P11().C_CreateObject(s_, t, 3, &h), CKR_OK);
    for (CK_ATTRIBUTE_TYPE a : {CKA_ID,
                                CKA_START_DATE,
                                CKA_END_DATE,
                                CKA_DERIVE,
                                CKA_LOCAL,
                                CKA_KEY_GEN_MECHANISM,
                                CKA_ALLOWED_MECHANISMS,
                                CKA_SENSITIVE,
                                CKA_ENCRYPT,
                                CKA_DECRYPT,
                                CKA_SIGN,
                                CKA_VERIFY,
                                CKA_WRAP,
                                CKA_UNWRAP,
                                CKA_EXTRACTABLE,
                                CKA_ALWAYS_SENSITIVE,
                                CKA_NEVER_EXTRACTABLE,
                                CKA_CHECK_VALUE,
                                CKA_WRAP_WITH_TRUSTED,
                                CKA_TRUSTED,
                                CKA_WRAP_TEMPLATE,
                                CKA_UNWRAP_TEMPLATE,
                                CKA_VALUE_LEN}) {
        // Read returns empty bytes both for an empty attribute and for a missing one. The code is
        // what tells them apart, so an empty default still passes.
        CK_RV rv;
        Read(s_, h, a, &rv);
        EXPECT_EQ(rv, CKR_OK) << std::hex << a;
    }
    EXPECT_TRUE(ReadBool(s_, h, CKA_SENSITIVE));
    EXPECT_FALSE(ReadBool(s_, h, CKA_LOCAL));
    // Sensitive now, yet not always sensitive: the caller knew the value before the token did.
    // CKA_LOCAL is false for the same reason, as the key was not generated here.
    EXPECT_FALSE(ReadBool(s_, h, CKA_ALWAYS_SENSITIVE)) << "its value came from outside";
    CK_RV rv;
    // Sensitivity was not asked for in the template, so this shows that the default really
    // protects the value.
    Read(s_, h, CKA_VALUE, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
}

}  // namespace
}  // namespace tavrin::test
