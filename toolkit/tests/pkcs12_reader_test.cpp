/*
 * Opens PKCS#12 fixtures through OpenPkcs12 and checks the outcome for costly derivations, wrong
 * passwords and cancellation, then the order of the chain ChainOf builds. The costly files are
 * made on the fly: decode parses a fixture, withWork raises the iteration count of one part
 * through setWork, and open runs the reader. The open helper also checks on each call that key and
 * certificate are filled in on success and null otherwise.
 */
#include "toolkit/pkcs12_reader.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "toolkit/der_pkcs12.h"

namespace {

using Bytes = std::vector<unsigned char>;
using toolkit::Pkcs12Open;

constexpr const char* kPassword = "test1234";

struct Pkcs12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
using Pkcs12 = std::unique_ptr<PKCS12, Pkcs12Free>;

// Gives a null pointer when the bytes do not parse. d2i_PKCS12 moves the pointer it is given past
// what it read, hence the local copy.
Pkcs12 decode(const Bytes& bytes) {
    const unsigned char* in = bytes.data();
    return Pkcs12(d2i_PKCS12(nullptr, &in, static_cast<long>(bytes.size())));
}

// Rewrites the iteration count of a password-based algorithm in place.
void setWork(X509_ALGOR* algorithm, long count) {
    // PBES2 nests the count two levels deep, as encoded PBKDF2 parameters inside the encoded PBES2
    // parameters. Both are unpacked into copies, so changing kdf->iter alters nothing in the file
    // until both are packed again.
    if (OBJ_obj2nid(algorithm->algorithm) == NID_pbes2) {
        auto* pbe2 = static_cast<PBE2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter));
        // A failed ASSERT returns from this function only, which is why it returns void; withWork
        // carries on after it.
        ASSERT_NE(pbe2, nullptr);
        auto* kdf = static_cast<PBKDF2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
        ASSERT_NE(kdf, nullptr);
        ASN1_INTEGER_set(kdf->iter, count);
        // The inner level goes first: packing pbe2 encodes whatever keyfunc->parameter holds at
        // that moment, so the other order would keep the old count.
        ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf, &pbe2->keyfunc->parameter);
        ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2, &algorithm->parameter);
        PBKDF2PARAM_free(kdf);
        PBE2PARAM_free(pbe2);
    } else {
        // The older schemes hold salt and count together in one PBEPARAM, so a single level is
        // unpacked and packed.
        auto* pbe = static_cast<PBEPARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter));
        ASSERT_NE(pbe, nullptr);
        ASN1_INTEGER_set(pbe->iter, count);
        ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBEPARAM), pbe, &algorithm->parameter);
        PBEPARAM_free(pbe);
    }
}

enum class Part { Mac, Certificates, Key };

// The file with one of its derivations asking for `count` iterations. Certificates and key
// are rewritten under a new MAC (of the file's own cost), so only the part changed weighs.
Pkcs12 withWork(const Bytes& file, Part part, long count) {
    Pkcs12 p12 = decode(file);
    if (part == Part::Mac) {
        const ASN1_INTEGER* iterations = nullptr;
        // The pointer leads into p12 itself, so the count is changed in place. The stored MAC
        // value is not computed again: it matches only if count equals the one it was made with.
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12.get());
        ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(iterations), count);
        return p12;
    }
    // The safes are decoded copies; p12 sees the changes once they are packed back below.
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes, i);
        // The two parts are told apart by the kind of safe: encrypted ones are taken for the
        // certificates, plain data ones for the bags with the key, whose own algorithm is
        // rewritten.
        if (part == Part::Certificates && PKCS7_type_is_encrypted(safe)) {
            setWork(safe->d.encrypted->enc_data->algorithm, count);
        } else if (part == Part::Key && PKCS7_type_is_data(safe)) {
            STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(safe);
            for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
                const X509_ALGOR* algorithm = nullptr;
                X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(sk_PKCS12_SAFEBAG_value(bags, j)),
                              &algorithm, nullptr);
                if (algorithm) setWork(const_cast<X509_ALGOR*>(algorithm), count);
            }
            // Packing encodes the bags into a new PKCS7, which takes the old one's place in the
            // stack. sk_PKCS7_set does not free what it replaces, so the old safe is freed by
            // hand, and the bags are no longer needed.
            sk_PKCS7_set(safes, i, PKCS12_pack_p7data(bags));
            PKCS7_free(safe);
            sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        }
    }
    PKCS12_pack_authsafes(p12.get(), safes);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    // The old MAC covers the old contents and would no longer match. A length of -1 takes the
    // password up to its NUL, and a null salt has a random one generated.
    PKCS12_set_mac(p12.get(), kPassword, -1, nullptr, 0, 2048, nullptr);
    return p12;
}

Pkcs12Open open(PKCS12* p12, const char* password,
                unsigned long max = toolkit::kMaxPkcs12Iterations,
                const std::function<bool()>& cancelled = nullptr) {
    LoadPKCS12Providers();
    toolkit::Pkcs12Contents contents;
    // Contents are local to this helper, so a test that needs the key or certificates afterwards
    // calls OpenPkcs12 itself.
    Pkcs12Open outcome = toolkit::OpenPkcs12(p12, password, max, cancelled, contents);
    if (outcome == Pkcs12Open::Opened) {
        EXPECT_NE(contents.key, nullptr);
        EXPECT_NE(contents.certificate, nullptr);
        EXPECT_EQ(X509_check_private_key(contents.certificate, contents.key), 1);
    } else {
        EXPECT_EQ(contents.key, nullptr);
        EXPECT_EQ(contents.certificate, nullptr);
    }
    return outcome;
}

}  // namespace

// Each derivation is weighed before it is done: a file asking for 100,000,000 iterations
// anywhere is refused, at once (the test would take minutes otherwise).
TEST(Pkcs12Reader, DerivationsAboveTheLimitAreRefusedBeforeTheyRun) {
    for (const char* file : {"rsa2048.p12", "rsa2048-legacy.p12"}) {
        for (Part part : {Part::Mac, Part::Certificates, Part::Key}) {
            SCOPED_TRACE(std::string(file) + " part " + std::to_string(static_cast<int>(part)));
            // The fixture is read and decoded afresh for each part, so exactly one derivation is
            // heavy at a time.
            Pkcs12 heavy = withWork(ReadFixture(file), part, 100000000L);
            ASSERT_TRUE(heavy);
            EXPECT_EQ(open(heavy.get(), kPassword), Pkcs12Open::TooMuchWork);
            // The same rewriting at the file's own cost still opens: only the count refused.
            Pkcs12 same = withWork(ReadFixture(file), part, 2048);
            EXPECT_EQ(open(same.get(), kPassword), Pkcs12Open::Opened);
            // One below the 2048 the file asks for: the limit given is the highest count still
            // accepted.
            EXPECT_EQ(open(same.get(), kPassword, 2047), Pkcs12Open::TooMuchWork);
        }
    }
}

TEST(Pkcs12Reader, PasswordsAndCancellation) {
    Pkcs12 p12 = decode(ReadFixture("p256.p12"));
    EXPECT_EQ(open(p12.get(), kPassword), Pkcs12Open::Opened);
    // A wrong, an empty and a null password must all end in the same outcome, without a crash for
    // null.
    EXPECT_EQ(open(p12.get(), "wrong"), Pkcs12Open::WrongPassword);
    EXPECT_EQ(open(p12.get(), ""), Pkcs12Open::WrongPassword);
    EXPECT_EQ(open(p12.get(), nullptr), Pkcs12Open::WrongPassword);
    int asked = 0;
    // The callback answers false the first time (1 > 1) and true the second (2 > 1), so the first
    // derivation may run and the second may not.
    EXPECT_EQ(
        open(p12.get(), kPassword, toolkit::kMaxPkcs12Iterations, [&] { return ++asked > 1; }),
        Pkcs12Open::Cancelled);
    EXPECT_EQ(asked, 2) << "cancelled before the second derivation";
}

TEST(Pkcs12Reader, ChainIsTheCertificatesOwnPathNearestFirst) {
    Pkcs12 p12 = decode(ReadFixture("leaf-chain.p12"));
    LoadPKCS12Providers();
    toolkit::Pkcs12Contents contents;
    ASSERT_EQ(
        toolkit::OpenPkcs12(p12.get(), kPassword, toolkit::kMaxPkcs12Iterations, nullptr, contents),
        Pkcs12Open::Opened);
    auto commonName = [](X509* x) {
        char text[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, text, sizeof text);
        return std::string(text);
    };
    // The certificate itself is not part of its chain: the leaf's issuer comes first and the root
    // last.
    std::vector<X509*> chain = toolkit::ChainOf(contents.certificate, contents.others, 10);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(commonName(chain[0]), "Velanto Test Intermediate CA");
    EXPECT_EQ(commonName(chain[1]), "Velanto Test Root CA");
    // The last argument caps the length: the same path of two is cut to one.
    EXPECT_EQ(toolkit::ChainOf(contents.certificate, contents.others, 1).size(), 1u);
    // A certificate the candidates did not issue has no path among them.
    EXPECT_TRUE(toolkit::ChainOf(chain[1], contents.others, 10).empty());
}
