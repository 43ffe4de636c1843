/*
 * Opens a PKCS#12 file into a private key, its certificate and the other certificates, capping the
 * key derivation work and allowing cancellation. OpenPkcs12 runs a Reader, which checks the MAC
 * first, since that settles the form of password used for decryption, then walks safes and bags,
 * and last pairs key and certificate. Certificates gather in the Reader until pairing, while the
 * key goes straight into the caller's contents. A failed step stores its outcome and unwinds by
 * returning false. ChainOf stands apart and finds a certificate's issuers among candidates.
 */
#include "toolkit/pkcs12_reader.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace toolkit {
namespace {

constexpr unsigned long kTooMuch = std::numeric_limits<unsigned long>::max();
// Safe contents inside safe contents: files in use nest none.
constexpr int kMaxNesting = 3;
// How many bags go by between two looks at the cancel request.
constexpr int kBagsPerLook = 64;

// A missing number gives the caller's default; one that is negative or beyond 64 bits gives
// kTooMuch, so that it reads as huge instead of wrapping to a small count.
unsigned long countOf(const ASN1_INTEGER* value, unsigned long absent) {
    if (value == nullptr) return absent;
    std::uint64_t count = 0;
    if (ASN1_INTEGER_get_uint64(&count, value) != 1) return kTooMuch;
    return count > kTooMuch ? kTooMuch : static_cast<unsigned long>(count);
}

// The caller owns the unpacked structure and frees it with the type's own function; null when the
// parameters are missing or do not decode as a sequence.
template <typename T>
T* parametersOf(const X509_ALGOR* algorithm, const ASN1_ITEM* item) {
    if (algorithm == nullptr || algorithm->parameter == nullptr) return nullptr;
    return static_cast<T*>(ASN1_TYPE_unpack_sequence(item, algorithm->parameter));
}

// Saturates: the division tells beforehand whether a * b would pass the maximum, and a zero factor
// skips it and gives 0.
unsigned long product(unsigned long a, unsigned long b) {
    if (a != 0 && b > kTooMuch / a) return kTooMuch;
    return a * b;
}

class Reader {
  public:
    Reader(const char* password, unsigned long maxIterations,
           const std::function<bool()>& cancelled, Pkcs12Contents& contents)
        : password_(password), max_(maxIterations), cancelled_(cancelled), contents_(contents) {}

    // Before a derivation: false, with the outcome set, when it must not be done.
    bool mayDerive(unsigned long work) {
        if (cancelled_ && cancelled_()) return fail(Pkcs12Open::Cancelled);
        // Zero is what PbeWork returns for a scheme it cannot measure, so such a scheme is refused
        // before any key is derived.
        if (work == 0) return fail(Pkcs12Open::Malformed);
        if (work > max_) return fail(Pkcs12Open::TooMuchWork);
        return true;
    }

    Pkcs12Open open(PKCS12* pkcs12) {
        if (!checkMac(pkcs12)) return outcome_;
        STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(pkcs12);
        if (safes == nullptr) return Pkcs12Open::Malformed;
        bool read = true;
        for (int i = 0; read && i < sk_PKCS7_num(safes); ++i)
            read = readSafe(sk_PKCS7_value(safes, i));
        sk_PKCS7_pop_free(safes, PKCS7_free);
        if (!read) return outcome_;
        return pair();
    }

  private:
    bool fail(Pkcs12Open outcome) {
        outcome_ = outcome;
        return false;
    }
    // A decryption that fails after the MAC took the password is a broken file; without a
    // MAC it is most likely the password.
    bool undecryptable() {
        return fail(macChecked_ ? Pkcs12Open::Malformed : Pkcs12Open::WrongPassword);
    }

    bool checkMac(PKCS12* pkcs12) {
        const bool empty = password_ == nullptr || *password_ == '\0';
        if (!PKCS12_mac_present(pkcs12)) {
            // With no MAC to tell a missing password from an empty one, both are passed on as
            // null.
            if (empty) password_ = nullptr;
            return true;
        }
        const ASN1_INTEGER* iterations = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, pkcs12);
        // The iteration count is optional in the MAC data and defaults to 1.
        const unsigned long work = countOf(iterations, 1);
        if (!mayDerive(work)) return false;
        macChecked_ = true;
        if (!empty)
            return PKCS12_verify_mac(pkcs12, password_, -1) == 1 || fail(Pkcs12Open::WrongPassword);
        // No password and the empty one are two different keys.
        if (PKCS12_verify_mac(pkcs12, nullptr, 0) == 1) {
            // Kept for the bags: they must be decrypted with the form that the MAC accepted.
            password_ = nullptr;
            return true;
        }
        if (!mayDerive(work)) return false;
        if (PKCS12_verify_mac(pkcs12, "", 0) == 1) {
            password_ = "";
            return true;
        }
        return fail(Pkcs12Open::WrongPassword);
    }

    bool readSafe(PKCS7* safe) {
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        const int type = OBJ_obj2nid(safe->type);
        if (type == NID_pkcs7_data) {
            bags = PKCS12_unpack_p7data(safe);
            if (bags == nullptr) return fail(Pkcs12Open::Malformed);
        } else if (type == NID_pkcs7_encrypted) {
            if (safe->d.encrypted == nullptr || safe->d.encrypted->enc_data == nullptr)
                return fail(Pkcs12Open::Malformed);
            if (!mayDerive(PbeWork(safe->d.encrypted->enc_data->algorithm))) return false;
            bags = PKCS12_unpack_p7encdata(safe, password_, -1);
            if (bags == nullptr) return undecryptable();
        } else {
            return true;  // enveloped data and the like: public-key protection, not read
        }
        const bool read = readBags(bags, 0);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        return read;
    }

    bool readBags(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth) {
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
            // The counter runs over all safes and nesting levels, so many small safes are noticed
            // too; the first look comes at bag 64.
            if (++bagsRead_ % kBagsPerLook == 0 && cancelled_ && cancelled_())
                return fail(Pkcs12Open::Cancelled);
            if (!readBag(sk_PKCS12_SAFEBAG_value(bags, i), depth)) return false;
        }
        return true;
    }

    bool readBag(const PKCS12_SAFEBAG* bag, int depth) {
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag:
                if (contents_.key == nullptr)
                    contents_.key = EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag));
                return true;
            case NID_pkcs8ShroudedKeyBag: {
                if (contents_.key != nullptr) return true;  // only the first key is read
                const X509_ALGOR* algorithm = nullptr;
                X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
                if (!mayDerive(PbeWork(algorithm))) return false;
                PKCS8_PRIV_KEY_INFO* info = PKCS12_decrypt_skey(bag, password_, -1);
                if (info == nullptr) return undecryptable();
                contents_.key = EVP_PKCS82PKEY(info);
                PKCS8_PRIV_KEY_INFO_free(info);
                return true;
            }
            case NID_certBag: {
                if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return true;
                X509* certificate = PKCS12_SAFEBAG_get1_cert(bag);
                if (certificate == nullptr) return fail(Pkcs12Open::Malformed);
                // The file's name for it travels with it, as the standard parser gives it.
                if (char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag))) {
                    X509_alias_set1(certificate, reinterpret_cast<unsigned char*>(name), -1);
                    OPENSSL_free(name);
                }
                if (!sk_X509_push(certificates_.get(), certificate)) {
                    X509_free(certificate);
                    return fail(Pkcs12Open::Malformed);
                }
                return true;
            }
            case NID_safeContentsBag:
                // Top-level bags have depth 0, so three levels of nesting are read and a fourth
                // fails. The limit bounds the recursion.
                if (depth >= kMaxNesting) return fail(Pkcs12Open::Malformed);
                return readBags(PKCS12_SAFEBAG_get0_safes(bag), depth + 1);
            default:
                return true;  // CRLs, secrets: nothing a token is given here
        }
    }

    // The key's certificate is the first whose public key is the key's.
    Pkcs12Open pair() {
        contents_.others = sk_X509_new_null();
        if (contents_.others == nullptr) return Pkcs12Open::Malformed;
        // Shifting hands ownership from the Reader's stack to contents, one certificate at a time
        // and in file order. Once one matches, later ones, even with the same key, go to others;
        // without a key all do.
        while (X509* certificate = sk_X509_shift(certificates_.get())) {
            if (contents_.key != nullptr && contents_.certificate == nullptr &&
                X509_check_private_key(certificate, contents_.key) == 1) {
                contents_.certificate = certificate;
                continue;
            }
            if (!sk_X509_push(contents_.others, certificate)) {
                X509_free(certificate);
                return Pkcs12Open::Malformed;
            }
        }
        return Pkcs12Open::Opened;
    }

    // Frees the certificates still held when reading stops early; after a full pairing the stack
    // is empty.
    struct Certificates {
        Certificates() : stack(sk_X509_new_null()) {}
        ~Certificates() { sk_X509_pop_free(stack, X509_free); }
        STACK_OF(X509) * get() { return stack; }
        STACK_OF(X509) * stack;
    };

    const char* password_;
    unsigned long max_;
    const std::function<bool()>& cancelled_;
    Pkcs12Contents& contents_;
    Certificates certificates_;
    Pkcs12Open outcome_ = Pkcs12Open::Malformed;
    bool macChecked_ = false;
    long bagsRead_ = 0;
};

}  // namespace

Pkcs12Contents::~Pkcs12Contents() {
    Clear();
}

// Resetting the pointers lets the destructor run after an explicit Clear without freeing twice.
void Pkcs12Contents::Clear() {
    EVP_PKEY_free(key);
    X509_free(certificate);
    sk_X509_pop_free(others, X509_free);
    key = nullptr;
    certificate = nullptr;
    others = nullptr;
}

// Measures a password scheme without running it: the iteration count for PBKDF2 and the older
// schemes, N * r * p for scrypt. Scrypt with 16384, 8 and 1 counts as 131072. Anything unreadable
// or unknown gives 0.
unsigned long PbeWork(const X509_ALGOR* algorithm) {
    if (algorithm == nullptr) return 0;
    if (OBJ_obj2nid(algorithm->algorithm) != NID_pbes2) {
        auto* pbe = parametersOf<PBEPARAM>(algorithm, ASN1_ITEM_rptr(PBEPARAM));
        const unsigned long work = pbe ? countOf(pbe->iter, 0) : 0;
        PBEPARAM_free(pbe);
        return work;
    }
    auto* pbe2 = parametersOf<PBE2PARAM>(algorithm, ASN1_ITEM_rptr(PBE2PARAM));
    if (pbe2 == nullptr) return 0;
    unsigned long work = 0;
    const int kdf = pbe2->keyfunc ? OBJ_obj2nid(pbe2->keyfunc->algorithm) : NID_undef;
    if (kdf == NID_id_pbkdf2) {
        auto* pbkdf2 = parametersOf<PBKDF2PARAM>(pbe2->keyfunc, ASN1_ITEM_rptr(PBKDF2PARAM));
        work = pbkdf2 ? countOf(pbkdf2->iter, 0) : 0;
        PBKDF2PARAM_free(pbkdf2);
    } else if (kdf == NID_id_scrypt) {
        auto* scrypt = parametersOf<SCRYPT_PARAMS>(pbe2->keyfunc, ASN1_ITEM_rptr(SCRYPT_PARAMS));
        if (scrypt) {
            work =
                product(product(countOf(scrypt->costParameter, 0), countOf(scrypt->blockSize, 0)),
                        countOf(scrypt->parallelizationParameter, 0));
        }
        SCRYPT_PARAMS_free(scrypt);
    }
    PBE2PARAM_free(pbe2);
    return work;
}

// Contents should come in empty: a key already there would keep the file's from being read. On any
// outcome but Opened it is emptied, so no partial result remains.
Pkcs12Open OpenPkcs12(PKCS12* pkcs12, const char* password, unsigned long maxIterations,
                      const std::function<bool()>& cancelled, Pkcs12Contents& contents) {
    if (pkcs12 == nullptr) return Pkcs12Open::Malformed;
    // Trial steps such as matching certificates to the key can leave OpenSSL errors behind; the
    // mark lets them be dropped while the caller's earlier ones stay.
    ERR_set_mark();
    Pkcs12Open outcome = Reader(password, maxIterations, cancelled, contents).open(pkcs12);
    ERR_pop_to_mark();
    if (outcome != Pkcs12Open::Opened) contents.Clear();
    return outcome;
}

// Lists issuers from the nearest upwards, without the certificate itself. The pointers are
// borrowed from candidates, so they live only as long as that stack's certificates. The walk ends
// at a self-issued certificate, at limit, or when no candidate fits.
std::vector<X509*> ChainOf(X509* certificate, STACK_OF(X509) * candidates, std::size_t limit) {
    std::vector<X509*> chain;
    X509* current = certificate;
    while (current != nullptr && chain.size() < limit &&
           X509_check_issued(current, current) != X509_V_OK) {
        X509* issuer = nullptr;
        for (int i = 0; issuer == nullptr && i < sk_X509_num(candidates); ++i) {
            X509* candidate = sk_X509_value(candidates, i);
            // Skipping members already used keeps certificates that issue each other from looping.
            if (candidate == certificate ||
                std::find(chain.begin(), chain.end(), candidate) != chain.end())
                continue;
            EVP_PKEY* key = X509_get0_pubkey(candidate);
            ERR_set_mark();
            // X509_check_issued compares names and key identifiers; only the signature shows that
            // this candidate's key really issued it, which matters when an authority has several
            // certificates under one name.
            if (X509_check_issued(candidate, current) == X509_V_OK && key != nullptr &&
                X509_verify(current, key) == 1)
                issuer = candidate;
            ERR_pop_to_mark();
        }
        if (issuer != nullptr) chain.push_back(issuer);
        current = issuer;
    }
    return chain;
}

}  // namespace toolkit
