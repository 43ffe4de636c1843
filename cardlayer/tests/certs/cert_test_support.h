// Shared pieces of the certificate tests: fixtures, tokens of the stand-in
// module seeded with its tool, and a look at the token's objects straight
// through the module, beside the layer.
#pragma once

#include <gtest/gtest.h>
#include <openssl/types.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "cardlayer/zemlor.h"
#include "test_support/temp_folder.h"

namespace certtest {

using Bytes = std::vector<unsigned char>;

std::string fixture(const std::string& name);
Bytes readFile(const std::string& path);
bool fileExists(const std::string& path);
std::string hexText(const Bytes& bytes);  // lower case, as the page sends files
Bytes sha1(const Bytes& bytes);
// The DER subject, issuer and RSA modulus (or EC point X coordinate) of a certificate.
Bytes derSubject(const Bytes& der);
Bytes derIssuer(const Bytes& der);
Bytes publicKeyIdSource(const Bytes& der);

// A PKCS#12 file (password kPassword) of that key and certificate under that name; empty
// when OpenSSL cannot make one (a null key or certificate, say).
Bytes pkcs12Of(EVP_PKEY* key, X509* certificate, const char* name,
               STACK_OF(X509) * authorities = nullptr);
// leaf-chain.p12 with `strangers` self-signed certificates more, none of its path.
Bytes leafChainWithStrangers(int strangers);

// A PKCS#12 file (password kPassword) with a self-signed certificate and an RSA key
// whose primes are far apart in length (1280 and 768 bits). The certificate's DER
// goes to `certificate`.
Bytes unbalancedRsaPkcs12(Bytes* certificate = nullptr);

// Runs a program and waits for it; its exit status, its output in `output`.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);

// A SoftHSM2 configuration keeping its tokens in dir/tokens, named by SOFTHSM2_CONF.
void useSoftHsmFolder(const TempFolder& dir);
// softhsm2-util --init-token --free with that label and PINs; the tool's exit status.
int initSoftHsmToken(const std::string& label, const std::string& userPin, const std::string& soPin,
                     std::string* output = nullptr);
// A configuration file in dir naming `module`, named by BN_LIBCONF.
void useModule(const TempFolder& dir, const std::string& module);
// Every slot the layer lists with a token.
std::vector<SlotEntry> listedSlots();
// The slot whose token has that label; false when the layer lists none.
bool slotOfToken(const std::string& label, CK_SLOT_ID* slot);

// One object as the module shows it.
struct TokenObject {
    CK_OBJECT_HANDLE handle;
    CK_OBJECT_CLASS objectClass;
    Bytes id;
    std::string label;
};

// Through the module the layer loaded, with a session of its own.
std::vector<TokenObject> tokenObjects(CK_SLOT_ID slot);
std::vector<TokenObject> tokenObjects(CK_SLOT_ID slot, CK_OBJECT_CLASS objectClass);
bool readAttribute(CK_SLOT_ID slot, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes& value);
void destroyObject(CK_SLOT_ID slot, CK_OBJECT_HANDLE object);
// An X.509 certificate object holding exactly `value`, whatever it is, under that CKA_ID.
void createCertificateObject(CK_SLOT_ID slot, const Bytes& value, const Bytes& id);
// A certificate's DER as OpenSSL would still read it but DER forbids: with a byte after it,
// with an indefinite outer length, with that length in a longer form than needed.
std::vector<std::pair<std::string, Bytes>> notExactlyDer(const Bytes& der);
void setFlag(CK_SLOT_ID slot, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bool value);

// A record as the page prepares it.
CertificateRecord preparedRecord();
// Lists with the page's 16 records, then again with as many as the layer asks for.
std::vector<CertificateRecord> listAll(CK_SLOT_ID slot, CK_RV* rv = nullptr);

// The counting module, opened a second time by the test; dlopen hands back the
// instance that the layer loaded.
class ProxyModule {
  public:
    ProxyModule();
    ~ProxyModule();
    void reset() { reset_(); }
    // Makes `name` answer `code` in place of the module (C_CreateObject only for
    // objects of `objectClass`, unless that is ~0), `times` times or, with 0, until
    // clearFault().
    void fail(const std::string& name, CK_RV code, CK_OBJECT_CLASS objectClass = ~0UL,
              unsigned long times = 0) {
        fail_(name.c_str(), code, objectClass, times);
    }
    void clearFault() {
        fail_(nullptr, CKR_OK, ~0UL, 0);
        failSlot_(nullptr, 0, CKR_OK);
    }
    // The fault set last lets the next `calls` matching calls through first.
    void skip(unsigned long calls) { skip_(calls); }
    // C_GetSlotInfo or C_GetTokenInfo of one slot answers `code` until clearFault();
    // C_GetSlotInfo with CKR_OK tells that the slot holds no token.
    void failSlot(const std::string& name, CK_SLOT_ID slot, CK_RV code) {
        failSlot_(name.c_str(), slot, code);
    }
    // C_GetAttributeValue reports lengths no buffer can hold.
    void hugeLengths(bool on) { huge_(on); }
    // The calls since the last reset, by name, in order.
    std::vector<std::string> calls();
    std::size_t count(const std::string& name);

  private:
    void* handle_;
    const char* (*log_)() = nullptr;
    void (*reset_)() = nullptr;
    void (*fail_)(const char*, unsigned long, unsigned long, unsigned long) = nullptr;
    void (*huge_)(bool) = nullptr;
    void (*skip_)(unsigned long) = nullptr;
    void (*failSlot_)(const char*, unsigned long, unsigned long) = nullptr;
};

constexpr const char* kUserPin = "1234";
constexpr const char* kPassword = "test1234";

// The layer over a token file of the stand-in module, or over the counting
// proxy in front of it. Tokens are seeded with the module's tool before load().
class TavrinTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Adds objects to the token file: `tool({"--cert", f, "--key", k})`.
    void add(const std::vector<std::string>& options);
    // Loads the layer; through the proxy, that forwards to the stand-in module.
    void load(bool throughProxy = false);
    void login();
    void removeToken();

    TempFolder dir;
    std::string tokens;
    std::string token;
    CK_SLOT_ID slot = 0;
};

}  // namespace certtest
