// PKCS#10 certificate requests for a key pair on the token. OpenSSL builds and
// encodes the request; only the signature is made by the token.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "cert_objects.h"
#include "module_state.h"
#include "toolkit/pkcs11_text.h"

namespace cardlayer::certs {
namespace {

// insertEntry skips this number when it places an item, so a request that reads as it can be
// refused before the token is touched.
constexpr std::uint64_t kNoNumber = ~std::uint64_t{0};

// The free function is a template argument, not a stored pointer, so these smart pointers stay the
// size of a plain one. unique_ptr does not call it for null.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using RequestPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;

// DigestInfo of SHA-256 before the hash, for CKM_RSA_PKCS.
const unsigned char kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x01, 0x05, 0x00, 0x04, 0x20};

// The subject's name; false for a value its type cannot hold.
bool subjectName(const std::string& commonName, const std::string& email,
                 const std::string& organisation, X509_NAME* name) {
    // An empty value counts as success and adds nothing, which is how e-mail and organisation stay
    // optional. Position -1 with set 0 appends each value as a relative name of its own.
    auto add = [&](int nid, const std::string& value) {
        // OpenSSL's string table refuses values over the standard's upper bounds
        // and an e-mail address that is not ASCII.
        return value.empty() ||
               X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(value.data()),
                                          static_cast<int>(value.size()), -1, 0) == 1;
    };
    // The lambda would pass an empty common name as a field left out, so the one required field is
    // checked here.
    if (commonName.empty()) return false;
    if (!email.empty() && email.find('@') == std::string::npos) return false;
    // The values go to OpenSSL with their lengths, so a zero byte would end up inside the name,
    // and a reader using C strings would see "a.org" where the request holds "a.org", a zero byte
    // and more text.
    for (const std::string* value : {&commonName, &email, &organisation})
        if (value->find('\0') != std::string::npos) return false;
    return add(NID_commonName, commonName) && add(NID_pkcs9_emailAddress, email) &&
           add(NID_organizationName, organisation);
}

// OpenSSL's public key from the token's public key object.
PkeyPtr publicKeyOf(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const KeyObject& key) {
    std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>> bld(
        OSSL_PARAM_BLD_new());
    // The parameter builder keeps references to the numbers and buffers pushed into it until
    // OSSL_PARAM_BLD_to_param runs. So n, e, point and curve are declared out here; inside their
    // branch they would be gone by then.
    std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> n, e;
    Bytes point, exponent;
    // Any type but EC is called RSA here, which does no harm: types other than these two return
    // null below before the name is used.
    const char* algorithm = key.keyType == CKK_EC ? "EC" : "RSA";
    std::string curve;
    if (!bld) return nullptr;
    if (key.keyType == CKK_RSA) {
        // A scan for identifiers only leaves the modulus empty and keyType at 0, which is CKK_RSA,
        // so such a key ends here with null. The exponent is not among the scanned details and is
        // read now, so the handle must still be valid in this session.
        if (key.modulus.empty() ||
            !readAttribute(f, session, key.handle, CKA_PUBLIC_EXPONENT, exponent) ||
            exponent.empty())
            return nullptr;
        n.reset(BN_bin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), nullptr));
        e.reset(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
        if (!n || !e || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
            return nullptr;
    } else if (key.keyType == CKK_EC) {
        const unsigned char* in = key.ecParams.data();
        // Only parameters that name a curve by object identifier are accepted; explicit curve
        // parameters do not parse as one and lead to null. The call moves the pointer it is given,
        // hence the copy in `in`.
        ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &in, static_cast<long>(key.ecParams.size()));
        int nid = oid ? OBJ_obj2nid(oid) : NID_undef;
        ASN1_OBJECT_free(oid);
        const char* name = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
        // For P-256 a wrapped value of 67 bytes (04 41, then the point) gives the 65-byte point; a
        // token that stores the 65 bytes bare gets them back unchanged.
        point = ecPointFromAttribute(key.ecPoint);
        if (!name || point.empty()) return nullptr;
        curve = name;
        if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(),
                                             0) ||
            !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                              point.size()))
            return nullptr;
    } else {
        return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>> params(
        OSSL_PARAM_BLD_to_param(bld.get()));
    std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
    EVP_PKEY* out = nullptr;
    // This is where the parts are first checked against each other: a point that is not on the
    // named curve fails here.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    return PkeyPtr(out);
}

// Signs the SHA-256 hash of tbs on the token; the answer in the form a request
// carries (PKCS#1 v1.5 bytes, or a DER ECDSA-Sig-Value).
CK_RV signOnToken(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, bool ec,
                  const Bytes& tbs, Bytes& signature) {
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(tbs.data(), tbs.size(), hash);
    // CKM_ECDSA takes the bare 32-byte hash. CKM_RSA_PKCS only pads, so the 19 bytes that name the
    // hash go in front and the token signs 51 bytes.
    Bytes input(hash, hash + sizeof hash);
    if (!ec)
        input.insert(input.begin(), kSha256DigestInfo,
                     kSha256DigestInfo + sizeof kSha256DigestInfo);
    CK_MECHANISM mechanism{ec ? CKM_ECDSA : CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = f->C_SignInit(session, &mechanism, key);
    if (rv != CKR_OK) return rv;
    CK_ULONG length = 0;
    // With a null buffer C_Sign only reports a length and leaves the operation active; the second
    // call signs and ends it. The first length may be an upper bound, so the buffer is cut to the
    // second one.
    rv = f->C_Sign(session, input.data(), input.size(), nullptr, &length);
    if (rv != CKR_OK) return rv;
    Bytes raw(length);
    rv = f->C_Sign(session, input.data(), input.size(), raw.data(), &length);
    if (rv != CKR_OK) return rv;
    raw.resize(length);
    if (!ec) {
        signature = std::move(raw);
        return CKR_OK;
    }
    // PKCS#11 gives an ECDSA signature as r and s side by side, each padded to the same length: 64
    // bytes for P-256 split into 32 and 32. An odd length has no such split.
    if (raw.empty() || raw.size() % 2) return CKR_GENERAL_ERROR;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    const std::size_t half = raw.size() / 2;
    BIGNUM* r = BN_bin2bn(raw.data(), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds. On failure they are still owned
    // here and are freed one by one; the free functions accept null.
    if (!sig || !r || !s || !ECDSA_SIG_set0(sig, r, s)) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return CKR_GENERAL_ERROR;
    }
    signature = derOf(i2d_ECDSA_SIG, sig);
    ECDSA_SIG_free(sig);
    return signature.empty() ? CKR_GENERAL_ERROR : CKR_OK;
}

// Builds the request, has the token sign it and checks the signature with the
// public key before anything is written.
CK_RV buildRequest(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const KeyObject& publicKey,
                   CK_OBJECT_HANDLE privateKey, X509_NAME* subject, std::string& pem) {
    PkeyPtr key = publicKeyOf(f, session, publicKey);
    if (!key) return CKR_KEY_HANDLE_INVALID;
    const bool ec = publicKey.keyType == CKK_EC;
    RequestPtr request(X509_REQ_new());
    if (!request || !X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) ||
        !X509_REQ_set_subject_name(request.get(), subject) ||
        !X509_REQ_set_pubkey(request.get(), key.get()))
        return CKR_HOST_MEMORY;
    X509_ALGOR* algorithm = X509_ALGOR_new();
    if (!algorithm) return CKR_HOST_MEMORY;
    // RSA signatures carry a NULL parameter, ECDSA ones none.
    X509_ALGOR_set0(algorithm,
                    OBJ_nid2obj(ec ? NID_ecdsa_with_SHA256 : NID_sha256WithRSAEncryption),
                    ec ? V_ASN1_UNDEF : V_ASN1_NULL, nullptr);
    // The request gets a copy, so the original is freed at once. X509_REQ_verify later picks the
    // hash and scheme from this field, so it must agree with what signOnToken produces.
    int ok = X509_REQ_set1_signature_algo(request.get(), algorithm);
    X509_ALGOR_free(algorithm);
    if (!ok) return CKR_HOST_MEMORY;

    unsigned char* tbsDer = nullptr;
    // These are the exact bytes the signature covers, so the version, subject and public key must
    // be set before this and left alone afterwards. OpenSSL allocates the buffer because the
    // pointer starts as null.
    int tbsLength = i2d_re_X509_REQ_tbs(request.get(), &tbsDer);
    if (tbsLength <= 0) return CKR_GENERAL_ERROR;
    Bytes tbs(tbsDer, tbsDer + tbsLength);
    OPENSSL_free(tbsDer);
    Bytes signature;
    if (CK_RV rv = signOnToken(f, session, privateKey, ec, tbs, signature); rv != CKR_OK) return rv;
    ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
    if (!bits || !ASN1_BIT_STRING_set(bits, signature.data(), static_cast<int>(signature.size()))) {
        ASN1_BIT_STRING_free(bits);
        return CKR_HOST_MEMORY;
    }
    // A signature is whole bytes: no unused bits.
    bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    // Without this flag the encoder drops trailing zero bits: a signature ending in 0x10 would be
    // written with 4 unused bits, and one ending in 0x00 would lose that byte.
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    // The request owns the bit string from here on, so no later path frees it.
    X509_REQ_set0_signature(request.get(), bits);
    // The two keys were paired by their CKA_ID alone. A private key that does not belong to the
    // public key is found here.
    if (X509_REQ_verify(request.get(), key.get()) != 1) return CKR_SIGNATURE_INVALID;

    std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509_REQ(out.get(), request.get()) != 1) return CKR_GENERAL_ERROR;
    char* text = nullptr;
    // The text lies in the BIO's own buffer without a terminator, so it is copied by length while
    // the BIO still exists.
    long length = BIO_get_mem_data(out.get(), &text);
    pem.assign(text, static_cast<std::size_t>(length));
    return CKR_OK;
}

// Writes aside and renames into place: no partial file, an earlier one stays whole.
bool writeRequestFile(const std::string& path, const std::string& text) {
    // The temporary name extends the target path, which keeps both in one directory so that the
    // rename can replace the target in one step. mkstemp overwrites the X's in this string, and
    // the rename and unlink below use the result.
    std::string aside = path + ".XXXXXX";
    int fd = ::mkstemp(aside.data());
    if (fd < 0) return false;
    // mkstemp creates the file readable by its owner alone; fchmod opens it to other readers
    // whatever the umask is.
    bool ok = ::fchmod(fd, 0644) == 0;
    for (std::size_t written = 0; ok && written < text.size();) {
        // A write may take only part of the text, so the loop goes on from where it stopped. An
        // interrupted call is repeated, and a result of 0 counts as failure, which keeps the loop
        // from running forever.
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) written += static_cast<std::size_t>(n);
    }
    // close comes first in the condition so that the descriptor is released even after a failed
    // write. Its own error counts too, since some file systems report a failed write only then.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(aside.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(aside.c_str());
    return ok;
}

}  // namespace

// The key must come from a scan with its details, as publicKeyOf builds from the modulus or the
// curve and point.
Bytes publicKeyInfoOf(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const KeyObject& key) {
    PkeyPtr pkey = publicKeyOf(f, session, key);
    return pkey ? derOf(i2d_PUBKEY, pkey.get()) : Bytes();
}

}  // namespace cardlayer::certs

using namespace cardlayer;
using namespace cardlayer::certs;

static CK_RV zemlor_CreateCertificateRequestBody(CK_SLOT_ID slot, const std::string& identifier,
                                                 const std::string& commonName,
                                                 const std::string& email,
                                                 const std::string& organisation,
                                                 const std::string& path) {
    // Item numbers are hashes that hold only within the running process, so an identifier kept
    // from an earlier run need not find its item.
    const std::uint64_t number = to_size_t(identifier.c_str());
    if (number == kNoNumber) return CKR_ARGUMENTS_BAD;
    NamePtr subject(X509_NAME_new());
    if (!subject) return CKR_HOST_MEMORY;
    if (!subjectName(commonName, email, organisation, subject.get())) return CKR_ARGUMENTS_BAD;
    ModuleCall f;
    if (!f) return CKR_VENDOR_NOT_LOADED;
    const CK_SESSION_HANDLE session = getSlotSession(slot);
    if (session == CK_INVALID_HANDLE) return CKR_USER_NOT_LOGGED_IN;

    // Details are read only for public keys, which go into the request; of the private key the
    // handle is enough. Certificates are scanned because they decide which index a key pair lands
    // in and which numbers are taken.
    TokenObjects objects =
        scanToken(f.functions(), session,
                  kCertificateIds | kPublicKeyIds | kPublicKeyDetails | kPrivateKeyIds);
    // A certificate's key pair may ask for a new certificate too.
    ItemIndex certificates = buildCertificateIndex(objects);
    ItemIndex keyPairs = buildKeyPairIndex(objects, certificates);
    const IndexEntry* entry = nullptr;
    if (auto found = certificates.find(number); found != certificates.end())
        entry = &found->second;
    else if (auto pair = keyPairs.find(number); pair != keyPairs.end())
        entry = &pair->second;
    // An item out of sight of a failed search is not gone: the module's code says why.
    if (!entry && objects.failure != CKR_OK) return objects.failure;
    // A lone private key's entry has an empty publicKey text, and a lookup with that could still
    // hit a public key without a CKA_ID. The check for empty text below keeps the two from being
    // joined.
    const KeyObject* publicKey = entry ? objects.publicKey(entry->publicKey) : nullptr;
    const KeyObject* privateKey = entry ? objects.privateKey(entry->privateKey) : nullptr;
    if (!entry || entry->publicKey.empty() || !publicKey || !privateKey)
        return entry ? CKR_KEY_HANDLE_INVALID : CKR_OBJECT_HANDLE_INVALID;

    std::string pem;
    CK_RV rv =
        buildRequest(f.functions(), session, *publicKey, privateKey->handle, subject.get(), pem);
    if (rv != CKR_OK) return rv;
    // The target path is touched only once the signed request has verified, so a refusal by the
    // token leaves an earlier file as it was.
    return writeRequestFile(path, pem) ? CKR_OK : CKR_FUNCTION_FAILED;
}

// No exception leaves the layer: each entry answers a code instead.
extern "C" CK_RV zemlor_CreateCertificateRequest(CK_SLOT_ID slot, const std::string& identifier,
                                                 const std::string& commonName,
                                                 const std::string& email,
                                                 const std::string& organisation,
                                                 const std::string& path) {
    return guardedCall([&] {
        return zemlor_CreateCertificateRequestBody(slot, identifier, commonName, email,
                                                   organisation, path);
    });
}
