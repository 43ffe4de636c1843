/*
 * Turns certificate and key files into attribute maps, and such maps back into OpenSSL keys. The
 * loaders read a file into memory, try it as DER and as PEM, and copy the parts out; key files go
 * through KeyParts, which CertificateKeyId uses too, so that a certificate and its private key
 * come to the same identifier. In the other direction PrivateKeyOf and PublicKeyOf gather the
 * stored numbers in a parameter builder and finish in FromData. Parsing and key building share the
 * library context that CryptoLibrary makes on first use. Failures come back as false with a
 * message, as null or as an empty value.
 */
#include "key_objects.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tavrin/tavrin_ext.h"

namespace tavrin {

namespace {

// The private parts of an RSA key object with their OpenSSL names: the exponent, then the
// five CRT values.
struct RsaPart {
    CK_ATTRIBUTE_TYPE type;
    const char* name;
};
// The private exponent has to stay first: PrivateKeyOf steps over it and takes the five entries
// after it as the CRT values.
const RsaPart kRsaPrivateParts[] = {{CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D},
                                    {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
                                    {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},
                                    {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
                                    {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
                                    {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};

using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;

// Appends to data, so the caller passes it in empty. The size is checked after each block of up to
// 8192 bytes: a file of exactly 16 MiB (16,777,216 bytes) passes and one byte more fails. The
// limit also keeps the sizes within the int and long that the callers cast them to.
bool ReadFile(const std::string& path, Bytes& data, std::string& error) {
    BioPtr bio(BIO_new_file(path.c_str(), "rb"));
    if (!bio) {
        error = "cannot read " + path;
        return false;
    }
    char buf[8192];
    int n;
    while ((n = BIO_read(bio.get(), buf, sizeof buf)) > 0) {
        data.insert(data.end(), buf, buf + n);
        if (data.size() > (16u << 20)) {
            error = path + " is too large";
            return false;
        }
    }
    return true;
}

// Gives the number as big-endian bytes without leading zeros, the form PKCS#11 uses for big
// integers: 65537 becomes the three bytes 01 00 01. The result is empty when the key lacks the
// parameter, and also for zero, so callers treat both as missing.
Bytes BigNum(EVP_PKEY* key, const char* name) {
    // Must start out null, which tells OpenSSL to allocate the number; BnPtr then owns it and
    // wipes it on release, as it may be a private part.
    BIGNUM* raw = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &raw)) return {};
    BnPtr bn(raw);
    Bytes b(static_cast<size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), b.data());
    return b;
}

// Like BigNum but at a fixed width, filled with zeros on the left. A P-256 scalar whose top byte
// happens to be zero still gives 32 bytes, not 31. A number too large for the width gives an empty
// result.
Bytes BigNumPadded(EVP_PKEY* key, const char* name, size_t width) {
    BIGNUM* raw = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &raw)) return {};
    BnPtr bn(raw);
    Bytes b(width);
    if (BN_bn2binpad(bn.get(), b.data(), static_cast<int>(width)) < 0) return {};
    return b;
}

// Wraps the bytes in a DER tag and length: a 65-byte P-256 point becomes 67 bytes starting 04 41,
// followed by the point with its own leading 04.
Bytes OctetString(const Bytes& content) {
    std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>> der(
        ASN1_OCTET_STRING_new());
    if (!der || !ASN1_OCTET_STRING_set(der.get(), content.data(), static_cast<int>(content.size())))
        return {};
    return Der(der.get(), i2d_ASN1_OCTET_STRING);
}

Bytes Sha1(const Bytes& data) {
    Bytes out(SHA_DIGEST_LENGTH);
    SHA1(data.data(), data.size(), out.data());
    return out;
}

}  // namespace

const char* const kRsaKeyType = "1.2.840.113549.1.1.1";
const char* const kEcKeyType = "1.2.840.10045.2.1";

OSSL_LIB_CTX* CryptoLibrary() {
    // The members are initialised in the order they are declared, so context has to stand before
    // provider, which is loaded into it. The destructor goes the other way round.
    struct Library {
        OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
        OSSL_PROVIDER* provider = context ? OSSL_PROVIDER_load(context, "default") : nullptr;
        ~Library() {
            if (provider) OSSL_PROVIDER_unload(provider);
            OSSL_LIB_CTX_free(context);
        }
    };
    // A function-local static is built once, at the first call, even when several threads arrive
    // together.
    static Library library;
    return library.provider ? library.context : nullptr;
}

// Writes into both maps as it goes, so after a false return they may be half filled and have to be
// dropped. The identifier is only left in defaultId; CKA_ID is not set here.
bool KeyParts(EVP_PKEY* key, bool withPrivate, KeyObjects& k, std::string& error) {
    Attributes& pub = k.publicKey;
    Attributes& priv = k.privateKey;
    pub[CKA_CLASS] = Ulong(CKO_PUBLIC_KEY);
    pub[CKA_TOKEN] = Bool(true);
    pub[CKA_PRIVATE] = Bool(false);
    pub[CKA_VERIFY] = Bool(true);
    priv[CKA_CLASS] = Ulong(CKO_PRIVATE_KEY);
    priv[CKA_TOKEN] = Bool(true);
    priv[CKA_PRIVATE] = Bool(true);
    priv[CKA_SIGN] = Bool(true);
    if (EVP_PKEY_is_a(key, "RSA")) {
        Bytes n = BigNum(key, OSSL_PKEY_PARAM_RSA_N), e = BigNum(key, OSSL_PKEY_PARAM_RSA_E);
        if (n.empty() || e.empty()) {
            error = "the RSA key has no modulus";
            return false;
        }
        pub[CKA_KEY_TYPE] = priv[CKA_KEY_TYPE] = Ulong(CKK_RSA);
        pub[CKA_MODULUS] = priv[CKA_MODULUS] = n;
        pub[CKA_PUBLIC_EXPONENT] = priv[CKA_PUBLIC_EXPONENT] = e;
        pub[CKA_MODULUS_BITS] = Ulong(static_cast<CK_ULONG>(EVP_PKEY_get_bits(key)));
        // RSA keys get the encryption and wrapping uses and EC keys get derivation; signing and
        // verifying were set above for both.
        pub[CKA_ENCRYPT] = pub[CKA_WRAP] = Bool(true);
        priv[CKA_DECRYPT] = priv[CKA_UNWRAP] = Bool(true);
        if (withPrivate) {
            for (const RsaPart& p : kRsaPrivateParts) {
                // All six private parts are required, so a key that carries only n, e and d is
                // turned down here, although PrivateKeyOf can work from those three.
                Bytes v = BigNum(key, p.name);
                if (v.empty()) {
                    error = "the RSA key lacks its private parts";
                    return false;
                }
                priv[p.type] = v;
            }
        }
        // Hashes public bytes only, so the result is the same whether the key came from a private
        // key file or out of a certificate.
        k.defaultId = Sha1(n);
        return true;
    }
    if (EVP_PKEY_is_a(key, "EC")) {
        char group[80] = {0};
        size_t glen = 0;
        if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                            &glen)) {
            error = "the EC key names no curve";
            return false;
        }
        int nid = OBJ_txt2nid(group);
        // The object belongs to OpenSSL's own table, so it is not freed.
        ASN1_OBJECT* oid = OBJ_nid2obj(nid);
        Bytes params = oid ? Der(oid, i2d_ASN1_OBJECT) : Bytes{};
        if (params.empty()) {
            error = std::string("unsupported curve ") + group;
            return false;
        }
        // Asks for the point as 04, X, Y before it is read below. In compressed form it would
        // start with 02 or 03 and carry no Y, and the check on point[0] would refuse it.
        EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       "uncompressed");
        // Room to spare: a P-521 point, at 1 + 2 * 66 = 133 bytes, fits easily.
        Bytes point(256);
        size_t plen = 0;
        if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                             point.size(), &plen) ||
            plen < 3 || point[0] != 0x04) {
            error = "the EC key has no uncompressed public point";
            return false;
        }
        point.resize(plen);
        // What follows the leading 04 is X and Y at equal width: 65 bytes give (65 - 1) / 2 = 32
        // for P-256, and 133 give 66 for P-521.
        size_t coord = (plen - 1) / 2;
        pub[CKA_KEY_TYPE] = priv[CKA_KEY_TYPE] = Ulong(CKK_EC);
        pub[CKA_EC_PARAMS] = priv[CKA_EC_PARAMS] = params;
        // Only the public object gets the point. PrivateKeyOf works it out again from the scalar.
        pub[CKA_EC_POINT] = OctetString(point);
        pub[CKA_DERIVE] = priv[CKA_DERIVE] = Bool(true);
        if (withPrivate) {
            // Padded to the coordinate width, so that the length of the stored value does not
            // depend on leading zeros in the scalar.
            Bytes d = BigNumPadded(key, OSSL_PKEY_PARAM_PRIV_KEY, coord);
            if (d.empty()) {
                error = "the EC key lacks its private value";
                return false;
            }
            priv[CKA_VALUE] = d;
        }
        // Skips the leading 04 and takes X alone, bytes 1 to 32 of a P-256 point.
        k.defaultId = Sha1(Bytes(point.begin() + 1, point.begin() + 1 + coord));
        return true;
    }
    error = "only RSA and EC keys are supported";
    return false;
}

namespace {

// Takes the first common name when the subject has several, and returns an empty string when it
// has none or the text cannot be converted to UTF-8.
std::string CommonName(X509_NAME* name) {
    int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (i < 0) return {};
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    std::string out = n > 0 ? std::string(reinterpret_cast<char*>(utf8), n) : std::string();
    OPENSSL_free(utf8);
    return out;
}

X509Ptr ParseCertificate(const Bytes& der) {
    // The certificate object is made first and then filled by d2i_X509, because that is how it
    // comes to belong to the module's own library context.
    X509Ptr x(X509_new_ex(CryptoLibrary(), nullptr));
    X509* into = x.get();
    const unsigned char* p = der.data();
    if (!into || !d2i_X509(&into, &p, static_cast<long>(der.size()))) return nullptr;
    return x;
}

}  // namespace

// Tries DER first, then PEM. The map is written only after one of them has parsed, so a failure
// leaves it as it was. The identifier and label are not set here; CertificateKeyId and
// CertificateLabel work them out from the finished map.
bool LoadCertificate(const std::string& path, Attributes& cert, std::string& error) {
    Bytes data;
    if (!ReadFile(path, data, error)) return false;
    X509Ptr x = ParseCertificate(data);
    if (!x) {
        BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
        x.reset(X509_new_ex(CryptoLibrary(), nullptr));
        X509* into = x.get();
        if (!into || !PEM_read_bio_X509(bio.get(), &into, nullptr, nullptr)) x.reset();
    }
    if (!x) {
        error = path + " holds no certificate";
        return false;
    }
    cert[CKA_CLASS] = Ulong(CKO_CERTIFICATE);
    cert[CKA_TOKEN] = Bool(true);
    cert[CKA_PRIVATE] = Bool(false);
    cert[CKA_CERTIFICATE_TYPE] = Ulong(CKC_X_509);
    // Encoded afresh as DER whatever the file held, which ParseCertificate relies on when it reads
    // this value back.
    cert[CKA_VALUE] = Der(x.get(), i2d_X509);
    cert[CKA_SUBJECT] = Der(X509_get_subject_name(x.get()), i2d_X509_NAME);
    cert[CKA_ISSUER] = Der(X509_get_issuer_name(x.get()), i2d_X509_NAME);
    // The serial number keeps its DER tag and length: serial 5 is stored as 02 01 05.
    cert[CKA_SERIAL_NUMBER] = Der(X509_get0_serialNumber(x.get()), i2d_ASN1_INTEGER);
    return true;
}

bool LoadKeyPair(const std::string& path, KeyObjects& keys, std::string& error) {
    Bytes data;
    if (!ReadFile(path, data, error)) return false;
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    PkeyPtr key(
        PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, nullptr, nullptr, CryptoLibrary(), nullptr));
    if (!key) {
        const unsigned char* p = data.data();
        // Recognises the key type from the DER structure itself, so RSA and EC files need no
        // separate attempts.
        key.reset(d2i_AutoPrivateKey_ex(nullptr, &p, static_cast<long>(data.size()),
                                        CryptoLibrary(), nullptr));
    }
    // Wipes the file's bytes, which held the private key. It has to come after the DER attempt,
    // which reads them again, and the memory BIO must not be used from here on, since it refers to
    // this same buffer.
    OPENSSL_cleanse(data.data(), data.size());
    if (!key) {
        error = path + " holds no unencrypted private key";
        return false;
    }
    return KeyParts(key.get(), true, keys, error);
}

// Gives the identifier that LoadKeyPair finds for the matching private key, since both hash the
// public part. The map must contain CKA_VALUE, or at() throws; a certificate that does not parse
// or has a key other than RSA or EC gives nullopt.
std::optional<Bytes> CertificateKeyId(const Attributes& cert) {
    auto x = ParseCertificate(cert.at(CKA_VALUE));
    if (!x) return std::nullopt;
    // Borrowed from the certificate, so it is not freed and must not outlive x.
    EVP_PKEY* key = X509_get0_pubkey(x.get());
    if (!key) return std::nullopt;
    KeyObjects k;
    std::string error;
    if (!KeyParts(key, false, k, error)) return std::nullopt;
    return k.defaultId;
}

std::string CertificateLabel(const Attributes& cert) {
    auto x = ParseCertificate(cert.at(CKA_VALUE));
    if (!x) return {};
    return CommonName(X509_get_subject_name(x.get()));
}

// Undoes the encoding that KeyParts stores: the bytes 06 08 2A 86 48 CE 3D 03 01 07 give
// "prime256v1". Curve parameters in another form than an object identifier give an empty name.
std::string CurveName(const Bytes& ecParams) {
    const unsigned char* p = ecParams.data();
    ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(ecParams.size()));
    if (!oid) return {};
    int nid = OBJ_obj2nid(oid);
    ASN1_OBJECT_free(oid);
    const char* name = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    return name ? name : "";
}

namespace {

using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// An OpenSSL key of the module's own library context from the parameters gathered.
EVP_PKEY* FromData(const char* algorithm, OSSL_PARAM_BLD* bld, int selection) {
    // From here on the parameters are a copy, so the numbers and strings that the builder pointed
    // to are needed no longer.
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
    if (!params) return nullptr;
    std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> ctx(
        EVP_PKEY_CTX_new_from_name(CryptoLibrary(), algorithm, nullptr));
    EVP_PKEY* out = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &out, selection, params.get()) <= 0)
        return nullptr;
    return out;
}

}  // namespace

// Rebuilds the key from the stored attributes alone. A missing or empty required part gives null,
// as does a type other than RSA or EC.
EVP_PKEY* PrivateKeyOf(const Attributes& key) {
    CK_ULONG type = 0;
    if (!GetUlong(key, CKA_KEY_TYPE, type)) return nullptr;
    BldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    std::vector<BnPtr> numbers;  // the builder refers to them until the parameters are made
    // Returns null for a missing or empty attribute. The pointers handed out stay valid while the
    // vector grows, because growing moves the owning pointers and not the numbers themselves.
    auto number = [&](CK_ATTRIBUTE_TYPE t) -> BIGNUM* {
        auto it = key.find(t);
        if (it == key.end() || it->second.empty()) return nullptr;
        numbers.emplace_back(
            BN_bin2bn(it->second.data(), static_cast<int>(it->second.size()), nullptr));
        return numbers.back().get();
    };
    const char* algorithm = nullptr;
    // The curve and point stand outside the branches because the builder keeps only references to
    // their bytes until FromData has run.
    std::string curve;
    Bytes point;
    if (type == CKK_RSA) {
        algorithm = kRsaKeyType;
        BIGNUM *n = number(CKA_MODULUS), *e = number(CKA_PUBLIC_EXPONENT),
               *d = number(CKA_PRIVATE_EXPONENT);
        if (!n || !e || !d) return nullptr;
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e);
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d);
        // Steps over the private exponent, which has just been added.
        const RsaPart* crt = kRsaPrivateParts + 1;
        BIGNUM* parts[5];
        bool all = true;
        // The lookup stands to the left of the && so that it runs for each of the five, even after
        // one was missing.
        for (int i = 0; i < 5; ++i) all = (parts[i] = number(crt[i].type)) && all;
        if (all)  // without every CRT part OpenSSL works from n, e and d alone
            for (int i = 0; i < 5; ++i) OSSL_PARAM_BLD_push_BN(bld.get(), crt[i].name, parts[i]);
    } else if (type == CKK_EC) {
        algorithm = kEcKeyType;
        auto params = key.find(CKA_EC_PARAMS);
        if (params == key.end()) return nullptr;
        curve = CurveName(params->second);
        BIGNUM* d = number(CKA_VALUE);
        if (curve.empty() || !d) return nullptr;
        // The public point, which OpenSSL wants beside the scalar, follows from it.
        int nid = OBJ_sn2nid(curve.c_str());
        std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>> group(
            EC_GROUP_new_by_curve_name_ex(CryptoLibrary(), nullptr, nid));
        if (!group) return nullptr;
        std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>> pub(EC_POINT_new(group.get()));
        // Multiplies the curve's generator by the scalar, which gives the public point. The first
        // scalar argument is the generator's; the null pair means no second point is added.
        if (!pub || !EC_POINT_mul(group.get(), pub.get(), d, nullptr, nullptr, nullptr))
            return nullptr;
        // With no buffer the call only returns the length needed; the second call writes the point
        // and must give that same length.
        size_t len = EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED,
                                        nullptr, 0, nullptr);
        point.resize(len);
        if (!len || EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED,
                                       point.data(), len, nullptr) != len)
            return nullptr;
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(), 0);
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d);
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size());
    } else {
        return nullptr;
    }
    return FromData(algorithm, bld.get(), EVP_PKEY_KEYPAIR);
}

// Needs the modulus and exponent for RSA, or the curve and point for EC; an empty attribute counts
// as missing.
EVP_PKEY* PublicKeyOf(const Attributes& key) {
    CK_ULONG type = 0;
    if (!GetUlong(key, CKA_KEY_TYPE, type)) return nullptr;
    BldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    auto bytes = [&](CK_ATTRIBUTE_TYPE t) -> const Bytes* {
        auto it = key.find(t);
        return it == key.end() || it->second.empty() ? nullptr : &it->second;
    };
    if (type == CKK_RSA) {
        const Bytes *n = bytes(CKA_MODULUS), *e = bytes(CKA_PUBLIC_EXPONENT);
        if (!n || !e) return nullptr;
        // Both numbers must live until FromData below has copied them, as the builder only refers
        // to them.
        BnPtr bn(BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr));
        BnPtr be(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr));
        if (!bn || !be || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()))
            return nullptr;
        return FromData(kRsaKeyType, bld.get(), EVP_PKEY_PUBLIC_KEY);
    }
    if (type != CKK_EC) return nullptr;
    const Bytes *params = bytes(CKA_EC_PARAMS), *stored = bytes(CKA_EC_POINT);
    if (!params || !stored) return nullptr;
    std::string curve = CurveName(*params);
    if (curve.empty()) return nullptr;
    // Written as a DER OCTET STRING by most, as the bare point by some.
    Bytes point = *stored;
    const unsigned char* p = stored->data();
    if (ASN1_OCTET_STRING* os =
            d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(stored->size()))) {
        // A bare point also starts with 04, the tag of an OCTET STRING, so the decoded string
        // counts only if it ends exactly where the data ends. A wrapped P-256 point fits: 2 + 65 =
        // 67 bytes. A bare one that goes on with 20 reads as 2 + 32 = 34 of its 65 bytes and is
        // kept as it stands.
        if (p == stored->data() + stored->size())
            point.assign(ASN1_STRING_get0_data(os),
                         ASN1_STRING_get0_data(os) + ASN1_STRING_length(os));
        ASN1_OCTET_STRING_free(os);
    }
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(), 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                          point.size()))
        return nullptr;
    return FromData(kEcKeyType, bld.get(), EVP_PKEY_PUBLIC_KEY);
}

std::string DescribeName(const Bytes& derName) {
    const unsigned char* p = derName.data();
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(derName.size()));
    if (!name) return "(not a DER name)";
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Without the escaping of high bytes, letters outside ASCII appear as themselves and not as
    // backslash codes.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    X509_NAME_free(name);
    char* text = nullptr;
    // The text belongs to the BIO, so it is copied into the string before the BIO goes.
    long n = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, static_cast<size_t>(n));
}

}  // namespace tavrin
