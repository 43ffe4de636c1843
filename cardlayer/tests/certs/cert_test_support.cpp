/*
 * Supplies the certificate tests with input, tokens and an independent view of the results.
 * OpenSSL builds PKCS#12 files and takes certificates apart, while external tools started through
 * run create the tokens. The module to load is chosen by writing a libconf file and setting
 * BN_LIBCONF, which the fixtures do before zemlor_init. Results are read back through short-lived
 * PKCS#11 sessions of their own, beside the zemlor calls under test. Environment variables are
 * shared by the whole process and inherited by the child programs, so the fixtures that set them
 * clear them again in TearDown.
 */
#include "cert_test_support.h"

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "module_state.h"

// POSIX leaves this declaration to the program. Handing it to posix_spawnp lets child programs see
// the variables set with setenv.
extern char** environ;

namespace certtest {

std::string fixture(const std::string& name) {
    return std::string(CERT_FIXTURES_DIR) + "/" + name;
}

// A file that cannot be opened gives an empty result, not an error.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool fileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

// Two lower-case digits a byte, high half first: 0xAB gives "ab". The tests search the tools'
// output for this exact form.
std::string hexText(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

Bytes sha1(const Bytes& bytes) {
    Bytes digest(SHA_DIGEST_LENGTH);
    SHA1(bytes.data(), bytes.size(), digest.data());
    return digest;
}

namespace {

// Returns null when the bytes are no certificate; the caller frees the result. d2i_X509 moves the
// pointer it is given, hence the local copy.
X509* parse(const Bytes& der) {
    const unsigned char* in = der.data();
    return d2i_X509(nullptr, &in, static_cast<long>(der.size()));
}

// The DER bytes belong to the name, and so to its certificate. They are copied here because the
// callers free the certificate before they return.
Bytes nameDer(const X509_NAME* name) {
    const unsigned char* der = nullptr;
    size_t length = 0;
    X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &length);
    return Bytes(der, der + length);
}

}  // namespace

Bytes derSubject(const Bytes& der) {
    X509* x = parse(der);
    Bytes out = x ? nameDer(X509_get_subject_name(x)) : Bytes{};
    X509_free(x);
    return out;
}

Bytes derIssuer(const Bytes& der) {
    X509* x = parse(der);
    Bytes out = x ? nameDer(X509_get_issuer_name(x)) : Bytes{};
    X509_free(x);
    return out;
}

// Returns the bytes whose SHA-1 the tests expect as a key's identifier: the modulus for RSA, the X
// coordinate for EC. A certificate that does not parse, or a key of another type, gives an empty
// result.
Bytes publicKeyIdSource(const Bytes& der) {
    X509* x = parse(der);
    Bytes out;
    EVP_PKEY* key = x ? X509_get0_pubkey(x) : nullptr;
    if (key && EVP_PKEY_base_id(key) == EVP_PKEY_RSA) {
        BIGNUM* n = nullptr;
        // With a null n, OpenSSL allocates the number, so it has to be freed below.
        EVP_PKEY_get_bn_param(key, "n", &n);
        // The length is rounded up to whole bytes with no leading zero byte: a 2048-bit and a
        // 2047-bit modulus both take 256.
        out.resize(BN_num_bytes(n));
        BN_bn2bin(n, out.data());
        BN_free(n);
    } else if (key && EVP_PKEY_base_id(key) == EVP_PKEY_EC) {
        unsigned char point[256];
        size_t length = 0;
        EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point, sizeof point, &length);
        // An uncompressed point is 0x04, then X, then Y, the two being equally long. For P-256 the
        // length is 65, so X is (65 - 1) / 2 = 32 bytes, starting at index 1.
        std::size_t coordinate = (length - 1) / 2;
        out.assign(point + 1, point + 1 + coordinate);
    }
    X509_free(x);
    return out;
}

namespace {

// Builds an RSA key from primes of 1280 and 768 bits, 2048 together, instead of two of equal
// length. The parts are computed by hand and then handed to OpenSSL as parameters. Returns null if
// ten attempts fail; otherwise the caller owns the key.
EVP_PKEY* unbalancedRsaKey() {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *p = BN_new(), *q = BN_new(), *e = BN_new(), *n = BN_new(), *d = BN_new();
    BIGNUM *p1 = BN_new(), *q1 = BN_new(), *phi = BN_new(), *dp = BN_new(), *dq = BN_new();
    BIGNUM* qinv = BN_new();
    BN_set_word(e, 65537);
    EVP_PKEY* key = nullptr;
    for (int attempt = 0; attempt < 10 && key == nullptr; ++attempt) {
        if (!BN_generate_prime_ex2(p, 1280, 0, nullptr, nullptr, nullptr, ctx) ||
            !BN_generate_prime_ex2(q, 768, 0, nullptr, nullptr, nullptr, ctx))
            continue;
        BN_mul(n, p, q, ctx);
        BN_sub(p1, p, BN_value_one());
        BN_sub(q1, q, BN_value_one());
        BN_mul(phi, p1, q1, ctx);
        // d exists only if e shares no factor with (p - 1)(q - 1); if it does, a new pair of
        // primes is tried. qinv is the inverse of q modulo p, so p must remain the first factor
        // and q the second, or the coefficient no longer fits them.
        if (!BN_mod_inverse(d, e, phi, ctx) || !BN_mod_inverse(qinv, q, p, ctx)) continue;
        BN_mod(dp, d, p1, ctx);
        BN_mod(dq, d, q1, ctx);
        OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e);
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_D, d);
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
        // The builder only refers to the numbers pushed into it; this call copies their values, so
        // they must stay alive until here.
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        // On failure key stays null, and the loop makes another attempt.
        if (EVP_PKEY_fromdata_init(context) == 1)
            EVP_PKEY_fromdata(context, &key, EVP_PKEY_KEYPAIR, params);
        EVP_PKEY_CTX_free(context);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(builder);
    }
    // These numbers include the private parts, so they are wiped as well as freed; the key has its
    // own copies.
    for (BIGNUM* b : {p, q, e, n, d, p1, q1, phi, dp, dq, qinv}) BN_clear_free(b);
    BN_CTX_free(ctx);
    return key;
}

}  // namespace

// Packs the key, its certificate and optional further certificates under kPassword. The zeros
// leave algorithms and iteration counts to OpenSSL's defaults. The arguments still belong to the
// caller afterwards.
Bytes pkcs12Of(EVP_PKEY* key, X509* certificate, const char* name, STACK_OF(X509) * authorities) {
    PKCS12* p12 = PKCS12_create(kPassword, name, key, certificate, authorities, 0, 0, 0, 0, 0);
    unsigned char* der = nullptr;
    const int length = p12 ? i2d_PKCS12(p12, &der) : 0;
    // If packing fails, der is null and length is zero or negative; limiting it to zero then gives
    // an empty result.
    Bytes out(der, der + std::max(length, 0));
    OPENSSL_free(der);
    PKCS12_free(p12);
    return out;
}

// Wraps the unbalanced key and a self-signed certificate for it in a PKCS#12 file. If the caller
// passes a pointer, it also gets the certificate's DER bytes, to check signatures against. An
// empty result means that no key could be made.
Bytes unbalancedRsaPkcs12(Bytes* certificate) {
    EVP_PKEY* key = unbalancedRsaKey();
    if (key == nullptr) return {};
    X509* x = X509_new();
    // Versions count from zero in the encoding, so 2 means X.509 v3, here and in
    // leafChainWithStrangers.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 4711);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
    // This is the certificate's own name object: adding entries changes the certificate directly,
    // and the name must not be freed separately.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Velanto Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Unbalanced RSA Test"), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    // Signing comes last because the signature covers every field set above.
    X509_sign(x, key, EVP_sha256());
    if (certificate) {
        unsigned char* der = nullptr;
        int length = i2d_X509(x, &der);
        certificate->assign(der, der + std::max(length, 0));
        OPENSSL_free(der);
    }
    Bytes out = pkcs12Of(key, x, "unbalanced");
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

// Keeps SoftHSM's tokens inside the test's folder and away from those of the machine. It must run
// before initSoftHsmToken and before the module is loaded, since both find their token store
// through this variable.
void useSoftHsmFolder(const TempFolder& dir) {
    std::filesystem::create_directory(dir.file("tokens"));
    std::ofstream(dir.file("softhsm2.conf"))
        << "directories.tokendir = " << dir.file("tokens") << "\n"
        << "objectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", dir.file("softhsm2.conf").c_str(), 1);
}

// --free lets the tool take the first uninitialized slot, so no slot number is needed. Returns the
// tool's exit status, or -1 if it did not run to a normal end.
int initSoftHsmToken(const std::string& label, const std::string& userPin, const std::string& soPin,
                     std::string* output) {
    return run({"softhsm2-util", "--init-token", "--free", "--label", label, "--pin", userPin,
                "--so-pin", soPin},
               output);
}

// A "module:" line names one library file; TavrinTest::load also uses a "lib:" line, which names a
// folder.
void useModule(const TempFolder& dir, const std::string& module) {
    std::ofstream(dir.file("libconf")) << "module: " << module << "\n";
    setenv("BN_LIBCONF", dir.file("libconf").c_str(), 1);
}

// Asks twice: with a null list for the number of slots, then with room for that many entries.
std::vector<SlotEntry> listedSlots() {
    int32_t count = 0;
    EXPECT_EQ(zemlor_getReaderList(&count, nullptr), CKR_OK);
    std::vector<SlotEntry> entries(count > 0 ? count : 0);
    EXPECT_EQ(zemlor_getReaderList(&count, entries.data()), CKR_OK);
    return entries;
}

bool slotOfToken(const std::string& label, CK_SLOT_ID* slot) {
    for (const SlotEntry& e : listedSlots()) {
        // The name may fill its field without a terminating zero, so at most 32 characters are
        // read.
        if (std::string(e.tokenName, strnlen(e.tokenName, 32)) == label) {
            *slot = e.slotID;
            return true;
        }
    }
    return false;
}

// Runs a program found through PATH and returns its exit status, or -1 if it could not be started
// or was ended by a signal. Whatever it printed, on either stream, goes to output when that is not
// null.
int run(const std::vector<std::string>& argv, std::string* output) {
    std::vector<char*> args;
    // The pointers lead into argv's strings, which outlive the call. The list must end with a null
    // pointer, as for any exec-style call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and standard error share one pipe, so error messages appear in the text that
    // a failed test prints.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t pid;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its writing end; otherwise the read loop would never see the end
    // of the output.
    close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    // The output is drained before waiting. A program that prints more than the pipe can hold
    // would block, and waiting for it first would never end.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(pipeFds[0]);
    if (output) *output = text;
    // Checked only now so that the pipe is closed either way; without a child there is nothing to
    // wait for.
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// A read-write session that lasts as long as the object, so that helpers which leave early through
// an assertion still close it. A handle of 0 means that none was opened, and callers check for it.
// PKCS#11 shares the login among an application's sessions, so private objects are visible here
// once the test has logged in.
struct OwnSession {
    explicit OwnSession(CK_SLOT_ID slot) {
        if (f)
            f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle);
    }
    ~OwnSession() {
        if (f && handle) f->C_CloseSession(handle);
    }
    cardlayer::ModuleCall f;
    CK_SESSION_HANDLE handle = 0;
};

// Reads one attribute in two calls, first its length and then its value. Inside this namespace the
// name hides the POSIX read that run uses, so this function has to stay below run.
bool read(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
          Bytes& value) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    // The unavailable length is the largest CK_ULONG, so it must be ruled out before a buffer of
    // that size is made.
    if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return false;
    value.assign(a.ulValueLen, 0);
    a.pValue = value.data();
    return f->C_GetAttributeValue(s, o, &a, 1) == CKR_OK;
}

// Lists the objects that match the template, with class, identifier and label read for each.
// Without a session, or if the search cannot start, the list is empty.
std::vector<TokenObject> find(CK_SLOT_ID slot, CK_ATTRIBUTE* attributes, CK_ULONG count) {
    OwnSession s(slot);
    std::vector<TokenObject> objects;
    if (!s.handle) return objects;
    CK_OBJECT_HANDLE handles[1000];
    CK_ULONG found = 0;
    if (s.f->C_FindObjectsInit(s.handle, attributes, count) != CKR_OK) return objects;
    // Called once, so a result holds at most 1000 objects.
    s.f->C_FindObjects(s.handle, handles, 1000, &found);
    s.f->C_FindObjectsFinal(s.handle);
    for (CK_ULONG i = 0; i < found; ++i) {
        TokenObject o{handles[i], 0, {}, {}};
        Bytes value;
        // The size is checked because eight bytes are copied; a class that cannot be read stays 0.
        if (read(s.f.functions(), s.handle, o.handle, CKA_CLASS, value) && value.size() == 8)
            std::memcpy(&o.objectClass, value.data(), 8);
        read(s.f.functions(), s.handle, o.handle, CKA_ID, o.id);
        if (read(s.f.functions(), s.handle, o.handle, CKA_LABEL, value))
            o.label.assign(value.begin(), value.end());
        objects.push_back(o);
    }
    return objects;
}

}  // namespace

// The template asks for CKA_TOKEN, which leaves out objects that live only in a session.
std::vector<TokenObject> tokenObjects(CK_SLOT_ID slot) {
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE onToken = {CKA_TOKEN, &yes, 1};
    return find(slot, &onToken, 1);
}

std::vector<TokenObject> tokenObjects(CK_SLOT_ID slot, CK_OBJECT_CLASS objectClass) {
    CK_ATTRIBUTE ofClass = {CKA_CLASS, &objectClass, sizeof objectClass};
    return find(slot, &ofClass, 1);
}

// Returns false both when no session opens and when the attribute cannot be read.
bool readAttribute(CK_SLOT_ID slot, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes& value) {
    OwnSession s(slot);
    return s.handle && read(s.f.functions(), s.handle, object, type, value);
}

// Changes a flag directly in the module, past the zemlor interface. GoogleTest's ASSERT macros
// return without a value, which is why this helper and the next two return void.
void setFlag(CK_SLOT_ID slot, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bool value) {
    OwnSession s(slot);
    ASSERT_NE(s.handle, 0u);
    CK_BBOOL flag = value ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE a = {type, &flag, sizeof flag};
    ASSERT_EQ(s.f->C_SetAttributeValue(s.handle, object, &a, 1), CKR_OK);
}

void destroyObject(CK_SLOT_ID slot, CK_OBJECT_HANDLE object) {
    OwnSession s(slot);
    ASSERT_NE(s.handle, 0u);
    ASSERT_EQ(s.f->C_DestroyObject(s.handle, object), CKR_OK);
}

// Stores a certificate object with exactly the five attributes listed, without the zemlor import.
// Neither value nor id is checked, so a test can also store bytes that are no proper certificate.
void createCertificateObject(CK_SLOT_ID slot, const Bytes& value, const Bytes& id) {
    OwnSession s(slot);
    ASSERT_NE(s.handle, 0u);
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    // A CK_ATTRIBUTE holds a non-const pointer, so the template refers to copies.
    Bytes valueCopy = value, idCopy = id;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_VALUE, valueCopy.data(), valueCopy.size()},
                        {CKA_ID, idCopy.data(), idCopy.size()}};
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(s.f->C_CreateObject(s.handle, t, sizeof t / sizeof t[0], &handle), CKR_OK);
}

// Returns three encodings that keep the content of der but break DER's rules. The input must start
// with 30 82 and two length bytes, because the variants replace or reuse that four-byte header.
std::vector<std::pair<std::string, Bytes>> notExactlyDer(const Bytes& der) {
    EXPECT_GT(der.size(), 4u);
    EXPECT_EQ(der[1], 0x82);  // a two-byte length
    Bytes trailing = der;
    trailing.push_back(0x00);
    // 0x80 leaves the length open, and two zero bytes at the end close the value.
    Bytes indefinite = {0x30, 0x80};
    indefinite.insert(indefinite.end(), der.begin() + 4, der.end());
    indefinite.insert(indefinite.end(), {0x00, 0x00});
    // Three length bytes where two are enough: 30 82 03 10 becomes 30 83 00 03 10, the same length
    // with a needless zero.
    Bytes longForm = {0x30, 0x83, 0x00, der[2], der[3]};
    longForm.insert(longForm.end(), der.begin() + 4, der.end());
    return {{"trailing byte", trailing},
            {"indefinite length", indefinite},
            {"long-form length", longForm}};
}

// A known starting state for the listing to fill. The type is set to -1 because 0 is a real type,
// the one the SoftHSM test expects for RSA; a field left untouched would otherwise pass for it.
CertificateRecord preparedRecord() {
    CertificateRecord record;
    std::memset(&record, 0, sizeof record);
    std::strcpy(record.publicKey, "0");
    record.PublickeyType = -1;
    return record;
}

// Lists with room for the default number of records and, if that is too small, once more with the
// number the first call reported. On failure the result is empty; rv, if given, tells that apart
// from a token without certificates.
std::vector<CertificateRecord> listAll(CK_SLOT_ID slot, CK_RV* rv) {
    std::vector<CertificateRecord> records(ZEMLOR_DEFAULT_CERT_RECORDS, preparedRecord());
    CK_ULONG count = 0;
    CK_RV result = zemlor_GetCertificatesAttribute(slot, records.data(), &count);
    if (result == CKR_BUFFER_TOO_SMALL) {
        // Every record is prepared afresh, so nothing from the first attempt remains.
        records.assign(count, preparedRecord());
        result = zemlor_GetCertificatesAttribute(slot, records.data(), &count);
    }
    if (rv) *rv = result;
    records.resize(result == CKR_OK ? count : 0);
    return records;
}

// Opens the proxy library to reach its control functions. Loading the same file again in one
// process gives the same instance, so the settings made here also act on calls that arrive through
// zemlor.
ProxyModule::ProxyModule() : handle_(dlopen(CERT_PROXY_MODULE, RTLD_NOW)) {
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    log_ = reinterpret_cast<const char* (*)()>(dlsym(handle_, "cert_proxy_log"));
    reset_ = reinterpret_cast<void (*)()>(dlsym(handle_, "cert_proxy_reset"));
    fail_ = reinterpret_cast<void (*)(const char*, unsigned long, unsigned long, unsigned long)>(
        dlsym(handle_, "cert_proxy_fail"));
    huge_ = reinterpret_cast<void (*)(bool)>(dlsym(handle_, "cert_proxy_huge_lengths"));
    failSlot_ = reinterpret_cast<void (*)(const char*, unsigned long, unsigned long)>(
        dlsym(handle_, "cert_proxy_fail_slot"));
    skip_ = reinterpret_cast<void (*)(unsigned long)>(dlsym(handle_, "cert_proxy_fail_skip"));
    if (!log_ || !reset_ || !fail_ || !huge_ || !failSlot_ || !skip_)
        throw std::runtime_error("not the counting module");
}

// The settings are undone before closing, since the library stays loaded, with its state, while
// anything else still has it open.
ProxyModule::~ProxyModule() {
    clearFault();
    hugeLengths(false);
    dlclose(handle_);
}

// Splits the log at line ends: "A\nB\n" gives A and B. Text after the last line end is not
// returned.
std::vector<std::string> ProxyModule::calls() {
    std::vector<std::string> names;
    std::string all = log_();
    for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos;
         start = end + 1)
        names.push_back(all.substr(start, end - start));
    return names;
}

std::size_t ProxyModule::count(const std::string& name) {
    std::vector<std::string> names = calls();
    return std::count(names.begin(), names.end(), name);
}

// Creates the token file but does not load the module. That is left to load and login, so a test
// can first add objects or choose the proxy.
void TavrinTest::SetUp() {
    tokens = dir.file("tokens");
    std::filesystem::create_directory(tokens);
    token = tokens + "/token1";
    ASSERT_EQ(
        run({CERT_TAVRIN_TOOL, "create", token, "--label", "Certificates", "--user-pin", kUserPin}),
        0);
    setenv("TAVRIN_TOKEN_DIR", tokens.c_str(), 1);
}

void TavrinTest::TearDown() {
    zemlor_logout(slot);
    zemlor_fini();
    unsetenv("BN_LIBCONF");
    unsetenv("TAVRIN_TOKEN_DIR");
    unsetenv("CERT_PROXY_TARGET");
}

void TavrinTest::add(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {CERT_TAVRIN_TOOL, "add", token};
    argv.insert(argv.end(), options.begin(), options.end());
    std::string output;
    ASSERT_EQ(run(argv, &output), 0) << output;
}

// Starts the library either directly on the staged folder or through the proxy, which finds the
// real module in CERT_PROXY_TARGET. All variables are set before zemlor_init.
void TavrinTest::load(bool throughProxy) {
    std::string config = dir.file("libconf");
    std::string tavrin = std::string(CERT_STAGE_LIBDIR) + "/Brennet/libtavrin.so";
    if (throughProxy) {
        setenv("CERT_PROXY_TARGET", tavrin.c_str(), 1);
        std::ofstream(config) << "module: " << CERT_PROXY_MODULE << "\n";
    } else {
        std::ofstream(config) << "lib: " << CERT_STAGE_LIBDIR << "\n";
    }
    setenv("BN_LIBCONF", config.c_str(), 1);
    ASSERT_EQ(zemlor_init(), CKR_OK);
    int32_t count = 0;
    ASSERT_EQ(zemlor_getReaderList(&count, nullptr), CKR_OK);
    // Exactly one slot is required, which is why a single entry is enough room for the second
    // call.
    ASSERT_EQ(count, 1);
    SlotEntry entry{};
    ASSERT_EQ(zemlor_getReaderList(&count, &entry), CKR_OK);
    slot = entry.slotID;
}

void TavrinTest::login() {
    uint64_t tries = 0;
    ASSERT_EQ(zemlor_login(slot, kUserPin, CKU_USER, &tries), CKR_OK);
}

// Deletes the token file and waits until no slot is reported, looking up to 100 times with 20 ms
// between looks, about two seconds in all.
void TavrinTest::removeToken() {
    std::filesystem::remove(token);
    // The module notices the file going on its next look at the folder.
    for (int i = 0; i < 100; ++i) {
        int32_t count = 0;
        if (zemlor_getReaderList(&count, nullptr) == CKR_OK && count == 0) return;
        usleep(20000);
    }
    FAIL() << "token still present";
}

// Builds a PKCS#12 file with the leaf, its key and its two authorities among unrelated self-signed
// certificates. The authorities are added inside the loop, so strangers must be at least 1 for
// them to be included.
Bytes leafChainWithStrangers(int strangers) {
    auto readPem = [](const std::string& file) {
        FILE* in = fopen(file.c_str(), "r");
        X509* x = in ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
        if (in) fclose(in);
        return x;
    };
    FILE* k = fopen(fixture("leaf.key").c_str(), "r");
    EVP_PKEY* key = k ? PEM_read_PrivateKey(k, nullptr, nullptr, nullptr) : nullptr;
    if (k) fclose(k);
    X509* leaf = readPem(fixture("leaf.pem"));
    STACK_OF(X509)* others = sk_X509_new_null();
    // One key serves all strangers; they differ in name and serial number.
    EVP_PKEY* strangerKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    for (int i = 0; i < strangers; ++i) {
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1000 + i);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400L);
        const std::string cn = "Stranger " + std::to_string(i);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        X509_set_issuer_name(x, X509_get_subject_name(x));
        X509_set_pubkey(x, strangerKey);
        X509_sign(x, strangerKey, EVP_sha256());
        sk_X509_push(others, x);
        // The path goes in the middle of the crowd, not first.
        if (i == strangers / 2) {
            sk_X509_push(others, readPem(fixture("intermediate-ca.pem")));
            sk_X509_push(others, readPem(fixture("root-ca.pem")));
        }
    }
    Bytes out = pkcs12Of(key, leaf, "crowded", others);
    // Frees the stack together with the certificates pushed onto it; the leaf was never pushed and
    // is freed on its own.
    sk_X509_pop_free(others, X509_free);
    EVP_PKEY_free(strangerKey);
    EVP_PKEY_free(key);
    X509_free(leaf);
    return out;
}

}  // namespace certtest
