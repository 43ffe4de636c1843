// Object model over an OpenSSL certificate.
#pragma once

#include <list>
#include <string>

#include "toolkit/byte_buffer.h"

// Forward declarations of the OpenSSL structs behind X509, X509_EXTENSION and ASN1_STRING let code
// include this header without pulling in the OpenSSL headers.
struct x509_st;
struct X509_extension_st;
struct asn1_string_st;

// A new X509Certificate starts as CERTIFICATE_TYPE_UNKNOWN.
enum ECertificateTypes {
    CERTIFICATE_TYPE_UNKNOWN = 0,
    CERTIFICATE_TYPE_USER = 1,
    CERTIFICATE_TYPE_CA = 2,
};

// Key usage bits as OpenSSL reports them in X509_get_key_usage.
enum : unsigned long {
    // Each value is a single bit, so usages combine with OR and are tested with AND. A certificate
    // that may sign both certificates and CRLs carries 0x04 | 0x02 = 0x06.
    KU_DIGITAL_SIGNATURE = 0x80,
    KU_NON_REPUDIATION = 0x40,
    KU_KEY_ENCIPHERMENT = 0x20,
    KU_DATA_ENCIPHERMENT = 0x10,
    KU_KEY_AGREEMENT = 0x08,
    KU_KEY_CERT_SIGN = 0x04,
    KU_CRL_SIGN = 0x02,
    KU_ENCIPHER_ONLY = 0x01,
};

// The curve name is kept apart from the key material, so an empty name means that none was set.
// The destructor is virtual so that a derived key can be deleted through this base.
class ECKey {
  public:
    ECKey() = default;
    ECKey(const ECKey& other) = default;
    virtual ~ECKey() = default;
    std::string GetCurveName() const { return curveName_; }
    void SetCurveName(const std::string& name) { curveName_ = name; }

  private:
    std::string curveName_;
};

// The point is held as two separate coordinates, without the leading format byte; code that needs
// the encoded point has to put 0x04 in front itself, as MakeCertificateID does.
class ECPublicKey : public ECKey {
  public:
    ECPublicKey() = default;
    ECPublicKey(const ECPublicKey& other) = default;
    ~ECPublicKey() override = default;
    ByteBuffer GetQx() const { return qx_; }
    ByteBuffer GetQy() const { return qy_; }
    // The setter goes through ByteBuffer assignment, which ignores a source that holds no data.
    // Passing a default-constructed buffer therefore keeps the previous coordinate.
    void SetQx(const ByteBuffer& x) { qx_ = x; }
    void SetQy(const ByteBuffer& y) { qy_ = y; }

  private:
    ByteBuffer qx_;
    ByteBuffer qy_;
};

class RSAKey {
  public:
    RSAKey() = default;
    RSAKey(const RSAKey& other) = default;
    virtual ~RSAKey() = default;
    ByteBuffer GetModulus() const { return modulus_; }
    void SetModulus(ByteBuffer modulus) { modulus_ = modulus; }

  private:
    ByteBuffer modulus_;
};

// Modulus and exponent stay empty until set, and callers use that: an empty modulus is how they
// notice that no RSA key was read.
class RSAPublicKey : public RSAKey {
  public:
    RSAPublicKey() = default;
    RSAPublicKey(const RSAPublicKey& other) = default;
    ~RSAPublicKey() override = default;
    ByteBuffer GetPublicExponent() const { return exponent_; }
    void SetPublicExponent(ByteBuffer exponent) { exponent_ = exponent; }

  private:
    ByteBuffer exponent_;
};

// One extension of an attached certificate; does not own it.
class X509Extension {
  public:
    X509Extension() = default;
    virtual ~X509Extension() = default;

    void SetX509Extension(X509_extension_st* extension);
    X509_extension_st* GetX509Extension() const { return extension_; }
    bool IsCritical() const { return critical_; }
    // Changes only the flag in this object; the OpenSSL extension behind extension_ is not
    // touched.
    void SetCritical(bool critical) { critical_ = critical; }

    int GetName(std::string& name) const;
    int GetShortName(std::string& name) const;
    int GetOid(std::string& oid) const;
    int GetData(std::string& data) const;

  private:
    bool critical_ = false;
    // Borrowed pointer, null until one is attached. It must not be used after the certificate it
    // belongs to is gone.
    X509_extension_st* extension_ = nullptr;
};

class X509Certificate {
  public:
    X509Certificate();
    explicit X509Certificate(x509_st* certificate);
    // The object owns its OpenSSL certificate, so a copy would leave two owners of one pointer.
    // Code that hands certificates around uses pointers to this class instead.
    X509Certificate(const X509Certificate&) = delete;
    X509Certificate& operator=(const X509Certificate&) = delete;
    virtual ~X509Certificate();

    // Takes ownership of the certificate (null allowed).
    void SetX509(x509_st* certificate);
    // The pointer stays owned by this object: callers may read through it, but must not free it or
    // keep it longer than the object.
    x509_st* GetX509() const { return x509_; }
    // Refers to the list inside this object, so it is usable only while the object lives.
    const std::list<X509Extension>& GetExtensions() const { return extensions_; }

    // Callers of the name getters start with an empty string and afterwards test whether it is
    // still empty, as MakeCertificateLabel does to fall back from the organisation to the common
    // name.
    int GetIssuerCommonName(std::string& text) const;
    int GetIssuerCountry(std::string& text) const;
    int GetIssuerLocality(std::string& text) const;
    int GetIssuerRegion(std::string& text) const;
    int GetIssuerOrganisation(std::string& text) const;
    int GetIssuerOrganisationUnit(std::string& text) const;
    int GetIssuerEmailAddress(std::string& text) const;
    int GetSubjectCommonName(std::string& text) const;
    int GetSubjectCountry(std::string& text) const;
    int GetSubjectLocality(std::string& text) const;
    int GetSubjectOrganisation(std::string& text) const;
    int GetSubjectOrganisationUnit(std::string& text) const;
    int GetSubjectEmailAddress(std::string& text) const;
    ByteBuffer GetIssuer() const;
    ByteBuffer GetSubject() const;

    // This form goes into the serialNumber field of GetCertificateDetails, while
    // ParseCertificateValue hands out the result of GetDERSerialNumber. The two are not
    // interchangeable for callers.
    ByteBuffer GetSerialNumber() const;
    ByteBuffer GetDERSerialNumber() const;
    // Counts from zero as the certificate itself does, so 2 stands for version 3.
    long GetVersion() const;

    int GetNotBefore(int* year, int* month, int* day) const;
    int GetNotAfter(int* year, int* month, int* day) const;
    int GetNotBefore(int* year, int* month, int* day, int* hour, int* minute, int* second) const;
    int GetNotAfter(int* year, int* month, int* day, int* hour, int* minute, int* second) const;
    static int ParseTime(const asn1_string_st* time, int* year, int* month, int* day, int* hour,
                         int* minute, int* second);
    int GetValidityBegin(std::string& text) const;
    int GetValidityEnd(std::string& text) const;
    static int Asn1TimeToString(asn1_string_st* time, char* buffer, unsigned long size);
    bool IsValid() const;
    bool EndsAfter(X509Certificate& other) const;

    // 1 RSA, 2 DSA, 3 EC, 0 otherwise.
    int GetPublicKeyType() const;
    int GetPublicKey(RSAPublicKey& key) const;
    // Callers take 0 as success and any other result as failure, the reverse of the 1 and 0 that
    // the C functions in cert_details.cpp return.
    int GetPublicKey(ECPublicKey& key) const;

    void FillKeyUsage();
    // Returns the stored mask without looking at the certificate. It is 0 in a new object and is
    // made of the KU_ bits.
    unsigned long GetCertificateUsage() const { return keyUsage_; }
    bool IsIdentity() const;
    bool IsSignOnly() const;
    bool GetCheckExtendedKeyUsage() const { return checkExtendedKeyUsage_; }
    void SetCheckExtendedKeyUsage(bool check) { checkExtendedKeyUsage_ = check; }
    bool IsExtentionExtendedKeyUsageExists(int nid) const;
    ECertificateTypes GetCertificateType() const { return type_; }
    void SetCertificateType(ECertificateTypes type) { type_ = type; }
    bool IsDEREncoded() const { return der_; }
    void SetDEREncoded(bool der) { der_ = der; }

    bool IsSelfSigned() const;
    // A certification authority: keyCertSign or cRLSign in its key usage, and a CA by its basic
    // constraints or self-signed (a root).
    bool IsAuthority() const;
    bool IsSignedBy(X509Certificate* other) const;
    // The first e-mail address of the subject's alternative names; empty when there is none.
    std::string GetFirstAlternativeEmail() const;
    // Throws std::invalid_argument when this certificate's issuer name cannot be had.
    X509Certificate* GetIssuerCertificate(std::list<X509Certificate*>& pool) const;
    int GetCertificateChain(std::list<X509Certificate*>& chain, bool& complete,
                            std::list<X509Certificate*>& pool);
    bool IsValid(std::list<X509Certificate*>& pool, unsigned long& errors);

  private:
    std::list<X509Extension> extensions_;
    bool der_ = false;
    ECertificateTypes type_ = CERTIFICATE_TYPE_UNKNOWN;
    unsigned long keyUsage_ = 0;
    bool checkExtendedKeyUsage_ = false;
    // Owned once handed over through SetX509; null while no certificate is attached.
    x509_st* x509_ = nullptr;
};

// Has no data members, so nothing carries over from one Parse call to the next. ParseDer puts the
// result straight into a unique_ptr to meet the ownership rule below.
class X509CertificateParser {
  public:
    X509CertificateParser();
    virtual ~X509CertificateParser() = default;
    // DER only; the caller owns the result; null when the bytes do not decode.
    X509Certificate* Parse(ByteBuffer& der);
};
