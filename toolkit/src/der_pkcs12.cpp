#include "toolkit/der_pkcs12.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "ec_degree.h"
#include "toolkit/byte_buffer.h"
#include "toolkit/cert_details.h"
#include "toolkit/pkcs12_reader.h"
#include "toolkit/x509_certificate.h"

namespace {

std::list<X509Certificate*> certificateList;

struct BignumFree {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;

Bignum GetBignum(const EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1) return nullptr;
    return Bignum(number);
}

// Writes the number right-aligned in exactly width bytes; an absent number stays zero.
bool PutAligned(const Bignum& number, unsigned char* field, size_t fieldSize, int width) {
    if (!number) return true;
    if (width < 0 || static_cast<size_t>(width) > fieldSize) return false;
    return BN_bn2binpad(number.get(), field, width) == width;
}

// Half the modulus length, or the value's own length when it is longer.
int CrtWidth(const Bignum& number, int half) {
    return number ? std::max(half, BN_num_bytes(number.get())) : half;
}

bool FillRsa(PRIV_KEY* key, const EVP_PKEY* pkey) {
    Bignum n = GetBignum(pkey, OSSL_PKEY_PARAM_RSA_N);
    Bignum e = GetBignum(pkey, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e) return false;
    PRIV_KEY_RSA& rsa = key->rsa;
    int bits = BN_num_bits(n.get());
    int modulusLength = (bits + 7) / 8;
    int exponentLength = BN_num_bytes(e.get());
    int half = modulusLength / 2;
    struct Crt {
        const char* name;
        unsigned char* field;
        int32_t* length;
    } crt[] = {
        {OSSL_PKEY_PARAM_RSA_FACTOR1, rsa.prime1, &rsa.prime1Length},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, rsa.prime2, &rsa.prime2Length},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, rsa.exponent1, &rsa.exponent1Length},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, rsa.exponent2, &rsa.exponent2Length},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, rsa.coefficient, &rsa.coefficientLength},
    };
    if (!PutAligned(n, rsa.modulus, sizeof(rsa.modulus), modulusLength) ||
        !PutAligned(e, rsa.publicExponent, sizeof(rsa.publicExponent), exponentLength) ||
        !PutAligned(GetBignum(pkey, OSSL_PKEY_PARAM_RSA_D), rsa.privateExponent,
                    sizeof(rsa.privateExponent), modulusLength)) {
        return false;
    }
    for (const Crt& value : crt) {
        Bignum number = GetBignum(pkey, value.name);
        int width = CrtWidth(number, half);
        if (!PutAligned(number, value.field, sizeof(rsa.prime1), width)) return false;
        *value.length = width;
    }
    key->type = PRIV_KEY_TYPE_RSA;
    key->bits = bits;
    rsa.modulusLength = modulusLength;
    rsa.publicExponentLength = exponentLength;
    return true;
}

bool FillEc(PRIV_KEY* key, EVP_PKEY* pkey) {
    PRIV_KEY_EC& ec = key->ec;
    int degree = EcGroupDegree(pkey);
    Bignum x = GetBignum(pkey, OSSL_PKEY_PARAM_EC_PUB_X);
    Bignum y = GetBignum(pkey, OSSL_PKEY_PARAM_EC_PUB_Y);
    Bignum priv = GetBignum(pkey, OSSL_PKEY_PARAM_PRIV_KEY);
    if (degree <= 0 || !x || !y || !priv) return false;

    int coordinate = (degree + 7) / 8;
    if (1 + 2 * static_cast<size_t>(coordinate) > sizeof(ec.point)) return false;
    ec.point[0] = 0x04;  // uncompressed
    if (BN_bn2binpad(x.get(), ec.point + 1, coordinate) != coordinate ||
        BN_bn2binpad(y.get(), ec.point + 1 + coordinate, coordinate) != coordinate) {
        return false;
    }

    // Only a named curve (an OBJECT IDENTIFIER) is carried; tokens take no explicit
    // parameters, and they do not fit the field.
    int parametersLength = i2d_KeyParams(pkey, nullptr);
    if (parametersLength <= 0 || static_cast<size_t>(parametersLength) > sizeof(ec.parameters)) {
        return false;
    }
    unsigned char* cursor = ec.parameters;
    if (i2d_KeyParams(pkey, &cursor) != parametersLength || ec.parameters[0] != 0x06) return false;

    int privateLength = BN_num_bytes(priv.get());
    if (static_cast<size_t>(privateLength) > sizeof(ec.privateValue)) return false;
    BN_bn2bin(priv.get(), ec.privateValue);

    key->type = PRIV_KEY_TYPE_EC;
    key->bits = degree;
    ec.pointLength = 1 + 2 * coordinate;
    ec.parametersLength = parametersLength;
    ec.privateValueLength = privateLength;
    return true;
}

// Next base-128 arc; false when the bytes end inside it or it does not fit 64 bits.
bool ReadArc(const unsigned char* bytes, unsigned long length, unsigned long& position,
             uint64_t& arc) {
    arc = 0;
    while (position < length) {
        unsigned char byte = bytes[position++];
        if (arc > (UINT64_MAX >> 7)) return false;
        arc = (arc << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

bool ReadHeader(const unsigned char* data, unsigned long size, unsigned long position,
                unsigned long& header, unsigned long& length) {
    if (data == nullptr || position >= size || size - position < 2) return false;
    unsigned char first = data[position + 1];
    if (first < 0x80) {
        header = 2;
        length = first;
    } else if (first == 0x81 || first == 0x82) {
        unsigned long count = first & 0x7F;
        if (size - position < 2 + count) return false;
        length = 0;
        for (unsigned long i = 0; i < count; ++i) length = (length << 8) | data[position + 2 + i];
        header = 2 + count;
    } else {
        return false;  // indefinite length, or more than two length bytes
    }
    return length <= size - position - header;
}

}  // namespace

extern "C" {

int32_t LoadPKCS12Providers(void) {
    // Kept for the life of the process; held here so that they stay reachable.
    static std::once_flag once;
    static OSSL_PROVIDER* defaults = nullptr;
    static OSSL_PROVIDER* legacy = nullptr;
    std::call_once(once, [] {
        defaults = OSSL_PROVIDER_load(nullptr, "default");
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    });
    return defaults != nullptr && legacy != nullptr ? 1 : 0;
}

int32_t OpenPKCS12Store(const unsigned char* bytes, unsigned long length, const char* password,
                        PKCS12Store* store) {
    if (bytes == nullptr || store == nullptr || length == 0 || length > LONG_MAX) return 0;
    LoadPKCS12Providers();
    std::memset(store, 0, sizeof(*store));
    const unsigned char* cursor = bytes;
    store->pkcs12 = d2i_PKCS12(nullptr, &cursor, static_cast<long>(length));
    if (store->pkcs12 == nullptr) return 0;
    toolkit::Pkcs12Contents contents;
    if (toolkit::OpenPkcs12(store->pkcs12, password, toolkit::kMaxPkcs12Iterations, nullptr,
                            contents) != toolkit::Pkcs12Open::Opened) {
        FreePKCS12Store(store);
        return 0;
    }
    std::swap(store->privateKey, contents.key);
    std::swap(store->certificate, contents.certificate);
    std::swap(store->caCertificates, contents.others);
    store->parsed = 1;
    return 1;
}

void FreePKCS12Store(PKCS12Store* store) {
    if (store == nullptr) return;
    EVP_PKEY_free(store->privateKey);
    X509_free(store->certificate);
    sk_X509_pop_free(store->caCertificates, X509_free);
    PKCS12_free(store->pkcs12);
    std::memset(store, 0, sizeof(*store));
}

int32_t GetPrivateKey(PRIV_KEY* key, PKCS12Store store) {
    if (key == nullptr || store.pkcs12 == nullptr || store.certificate == nullptr) return 0;
    int encodedLength = i2d_X509(store.certificate, nullptr);
    if (encodedLength <= 0) return 0;
    std::unique_ptr<unsigned char[]> encoded(new (std::nothrow) unsigned char[encodedLength]);
    if (!encoded) return 0;
    unsigned char* cursor = encoded.get();
    if (i2d_X509(store.certificate, &cursor) != encodedLength) return 0;

    OPENSSL_cleanse(key, sizeof(*key));
    if (store.privateKey == nullptr) return 0;
    bool filled = false;
    switch (EVP_PKEY_get_base_id(store.privateKey)) {
        case EVP_PKEY_EC:
            filled = FillEc(key, store.privateKey);
            break;
        case EVP_PKEY_RSA:
            filled = FillRsa(key, store.privateKey);
            break;
        default:
            break;
    }
    if (!filled) OPENSSL_cleanse(key, sizeof(*key));
    return filled ? 1 : 0;
}

int32_t SYS_SHA1(const unsigned char* bytes, unsigned long length, unsigned char* out) {
    if (out == nullptr || (bytes == nullptr && length != 0)) return 0;
    static const unsigned char kNothing = 0;
    EVP_Digest(bytes != nullptr ? bytes : &kNothing, length, out, nullptr, EVP_sha1(), nullptr);
    return 0;
}

int32_t derive_id_from_publicKey(const unsigned char* bytes, unsigned long length,
                                 unsigned char* out) {
    return SYS_SHA1(bytes, length, out);
}

int32_t IsCertCA(const unsigned char* der, int32_t length) {
    if (der == nullptr || length <= 0) return 0;
    auto details = std::make_unique<CERT_DETAILS>();  // value-initialised: zero-filled
    if (GetCertificateDetails(der, static_cast<unsigned long>(length), details.get()) != 1) {
        return 0;
    }
    return details->rootCA;
}

void getECCPubKeyLengthByOID(const unsigned char* oid, unsigned long length, uint32_t* bits) {
    if (oid == nullptr || bits == nullptr || length == 0) return;
    *bits = 0;
    if (length < 3) return;

    unsigned long position = 2;
    uint64_t arc;
    if (!ReadArc(oid, length, position, arc)) return;
    std::string text = arc < 80 ? std::to_string(arc / 40) + " " + std::to_string(arc % 40)
                                : "2 " + std::to_string(arc - 80);
    while (position < length) {
        if (!ReadArc(oid, length, position, arc)) return;
        text += " " + std::to_string(arc);
    }

    int nid = OBJ_txt2nid(text.c_str());
    if (nid == NID_undef) return;
    EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
    if (group == nullptr) return;
    *bits = static_cast<uint32_t>(EC_GROUP_get_degree(group));
    EC_GROUP_free(group);
}

int32_t extractASN1Content(const unsigned char* data, unsigned long size, unsigned long position,
                           ASN1Content* content) {
    if (content == nullptr) return TLV_FORMAT_ERROR;
    unsigned long header, length;
    if (!ReadHeader(data, size, position, header, length)) return TLV_FORMAT_ERROR;
    if ((data[position] & 0x1F) == 0x1F) return TLV_FORMAT_ERROR;  // high tag number form
    content->tag = data[position];
    content->length = length;
    content->contentPosition = position + header;
    content->totalSize = length + header;
    return TLV_OK;
}

int32_t getDERLength(const unsigned char* data, unsigned long size, unsigned long position,
                     unsigned long* contentPosition, unsigned long* length) {
    unsigned long header, count;
    if (contentPosition == nullptr || length == nullptr ||
        !ReadHeader(data, size, position, header, count)) {
        return TLV_FORMAT_ERROR;
    }
    *contentPosition = position + header;
    *length = count;
    return TLV_OK;
}

int32_t isSequence(const unsigned char* data, unsigned long position) {
    return data != nullptr && data[position] == 0x30;
}

int32_t isInteger(const unsigned char* data, unsigned long position) {
    return data != nullptr && data[position] == 0x02;
}

void r_memcpy(unsigned char* destination, const unsigned char* source, unsigned long count) {
    if (destination == nullptr || source == nullptr) return;
    for (unsigned long i = 0; i < count; ++i) destination[i] = source[count - 1 - i];
}

int32_t ParseTLVValue(const unsigned char* der, unsigned long length, unsigned char* serial,
                      unsigned long* serialLength, unsigned char* issuer,
                      unsigned long* issuerLength, unsigned char* subject,
                      unsigned long* subjectLength) {
    if (serialLength == nullptr || issuerLength == nullptr || subjectLength == nullptr) {
        return TLV_FORMAT_ERROR;
    }
    ASN1Content outer, tbs, element;
    if (extractASN1Content(der, length, 0, &outer) != TLV_OK || outer.tag != 0x30) {
        return TLV_FORMAT_ERROR;
    }
    if (extractASN1Content(der, length, outer.contentPosition, &tbs) != TLV_OK || tbs.tag != 0x30) {
        return TLV_FORMAT_ERROR;
    }
    unsigned long end = tbs.contentPosition + tbs.length;
    unsigned long position = tbs.contentPosition;
    if (extractASN1Content(der, end, position, &element) != TLV_OK) return TLV_FORMAT_ERROR;
    if (element.tag == 0xA0) {  // explicit version
        position += element.totalSize;
        if (extractASN1Content(der, end, position, &element) != TLV_OK) return TLV_FORMAT_ERROR;
    }

    // serialNumber, signature, issuer, validity, subject
    ASN1Content found[5];
    for (ASN1Content& part : found) {
        if (extractASN1Content(der, end, position, &part) != TLV_OK) return TLV_FORMAT_ERROR;
        position += part.totalSize;
    }
    const ASN1Content* wanted[3] = {&found[0], &found[2], &found[4]};
    unsigned char* buffers[3] = {serial, issuer, subject};
    unsigned long* lengths[3] = {serialLength, issuerLength, subjectLength};

    if (serial == nullptr || issuer == nullptr || subject == nullptr) {
        for (int i = 0; i < 3; ++i) *lengths[i] = wanted[i]->totalSize;
        return TLV_OK;
    }
    for (int i = 0; i < 3; ++i) {
        if (*lengths[i] < wanted[i]->totalSize) return TLV_BUFFER_TOO_SMALL;
    }
    for (int i = 0; i < 3; ++i) {
        unsigned long start =
            wanted[i]->contentPosition - (wanted[i]->totalSize - wanted[i]->length);
        std::memcpy(buffers[i], der + start, wanted[i]->totalSize);
        *lengths[i] = wanted[i]->totalSize;
    }
    return TLV_OK;
}

int32_t ParseKey(void) {
    return 1;
}

int32_t IsUtilityCert(void) {
    return 0;
}

int32_t GetCertificateUsage(void) {
    return 0;
}

int32_t IsNonRepudiation(void) {
    return 0;
}

}  // extern "C"

void InitCertificateList() {
    certificateList.clear();
}

int32_t UpdateCertificateList(const unsigned char* der, unsigned long length) {
    if (der == nullptr || length == 0) return 1;
    ByteBuffer bytes;
    bytes.SetData(der, length);
    X509CertificateParser parser;
    X509Certificate* certificate = parser.Parse(bytes);
    if (certificate != nullptr) certificateList.push_back(certificate);
    return 1;
}

std::list<X509Certificate*> GetCertificateChain(const unsigned char* der, unsigned long length) {
    std::list<X509Certificate*> chain;
    if (der == nullptr || length == 0) return chain;
    ByteBuffer bytes;
    bytes.SetData(der, length);
    X509CertificateParser parser;
    std::unique_ptr<X509Certificate> certificate(parser.Parse(bytes));
    if (!certificate) return chain;
    bool complete = false;
    certificate->GetCertificateChain(chain, complete, certificateList);
    certificate.release();  // now the chain's last element, owned by the caller
    return chain;
}

int32_t DeleteCertificateList() {
    for (X509Certificate* certificate : certificateList) delete certificate;
    certificateList.clear();
    return 1;
}
