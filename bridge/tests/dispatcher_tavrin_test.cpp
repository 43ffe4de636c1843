// The dispatcher against the stand-in module: tokens are files that tavrin-token makes.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "cardlayer/zemlor.h"
#include "dispatcher_fixture.h"

namespace velanto::bridge::testing {
namespace {

// CreateToken gives these two PINs to the tool for each token it makes. The tests then log in with
// kUserPin and a last argument of 1 for the user, or kSoPin and 0 for the security officer.
const std::string kUserPin = "1234";
const std::string kSoPin = "87654321";

// Wraps an argument in single quotes for the shell. Nothing inside is escaped, so the text must
// not hold a single quote itself.
std::string Quote(const std::string& s) {
    return "'" + s + "'";
}

// Runs a shell command with its output thrown away and gives its exit status, or -1 when the shell
// did not exit normally, for example after a signal. The redirection is appended to the text, so
// it covers only the last command of a compound one.
int RunCommand(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A self-signed P-256 certificate named name, valid for 30 days, and its key: DER and PEM files.
bool WriteExpiringPair(const std::string& name, const std::string& der, const std::string& pem) {
    // The four objects are made without separate checks. The condition below tests the three
    // pointers first, and the frees at the end accept null, so a failure at any point takes the
    // same way out.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_NAME* subject = X509_NAME_new();
    // Null on purpose: i2d_X509 then allocates the buffer itself, which is why it goes back
    // through OPENSSL_free.
    unsigned char* out = nullptr;
    int length = 0;
    // The steps run in order and stop at the first failure, leaving length at 0 so that no file is
    // written. The name goes in with its explicit size, so a NUL inside it survives. Version 2
    // means X.509 v3, as the encoded number counts from zero. Subject and issuer are the same name
    // and the key signs its own certificate. Signing comes last because it covers the fields set
    // before it.
    if (key && certificate && subject &&
        X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(name.data()),
                                   static_cast<int>(name.size()), -1, 0) == 1 &&
        X509_set_version(certificate, 2) == 1 &&
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 9) == 1 &&
        X509_set_subject_name(certificate, subject) == 1 &&
        X509_set_issuer_name(certificate, subject) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0) &&
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400L * 30) &&
        X509_set_pubkey(certificate, key) == 1 && X509_sign(certificate, key, EVP_sha256()) > 0)
        length = i2d_X509(certificate, &out);
    // Becomes true only once the key has been written, the last step; a failed certificate or a
    // PEM path that cannot be opened leaves it false.
    bool written = false;
    if (length > 0) {
        std::ofstream(der, std::ios::binary).write(reinterpret_cast<const char*>(out), length);
        if (FILE* file = std::fopen(pem.c_str(), "w")) {
            // No cipher and no passphrase callback: the key is stored unencrypted, so the token
            // tool can read it without asking for anything.
            written = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
            std::fclose(file);
        }
    }
    // The certificate holds its own copy of the name and its own reference to the key, so all of
    // these are still this function's to free.
    OPENSSL_free(out);
    X509_NAME_free(subject);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return written;
}

// Reads a whole file as raw bytes. A file that cannot be opened gives an empty vector and no
// error, so a caller that needs content has to check for it.
std::vector<unsigned char> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the dispatcher with a private token directory. Tests create, fill and remove token files
// with the command-line tool, acting as a user with a card, and look at the result only through
// the page functions. SetUp configures the handler but does not start the module: a test calls
// Init itself, so it can first prepare tokens, register for events or change the configuration.
class TavrinDispatcherTest : public DispatcherTest {
  protected:
    // The directory and the environment are in place before the handler is configured, and so
    // before any Init. LANG is fixed because some of the answers are texts in the user's language.
    void SetUp() override {
        tokens = temp.file("tokens");
        std::filesystem::create_directories(tokens);
        setenv("TAVRIN_TOKEN_DIR", tokens.c_str(), 1);
        setenv("LANG", "C", 1);
        StartWith(std::string("lib: ") + BRIDGE_STAGE_LIBDIR);
    }
    // The base class finalises the module and waits for its answer, so the token directory
    // variable must stay set until that is over.
    void TearDown() override {
        DispatcherTest::TearDown();
        unsetenv("TAVRIN_TOKEN_DIR");
    }

    // Only the tool's own path is quoted here. The arguments go to the shell as they are, so
    // callers quote the paths they put in.
    std::string Tool(const std::string& arguments) {
        return Quote(BRIDGE_TAVRIN_TOKEN) + " " + arguments;
    }
    // The token's file name doubles as its label and is not quoted there, so it must be one plain
    // shell word. The failed assertion of a helper returns from the helper only; the test itself
    // goes on.
    void CreateToken(const std::string& name, const std::string& extra = "") {
        ASSERT_EQ(RunCommand(Tool("create " + Quote(tokens + "/" + name) + " --label " + name +
                                  " --user-pin " + kUserPin + " --so-pin " + kSoPin + " " + extra)),
                  0);
    }
    // The arguments are options of the tool's add command: a certificate, and where wanted its key
    // or an explicit id. Paths among them must come already quoted.
    void AddCertificate(const std::string& name, const std::string& arguments) {
        ASSERT_EQ(RunCommand(Tool("add " + Quote(tokens + "/" + name) + " " + arguments)), 0);
    }

    // Starts the module. Tokens made before this are simply there; in the event test, only those
    // made or removed afterwards are reported.
    ScriptValue Init() {
        EXPECT_EQ(AskCode("JS_C_Init"), 0);
        return ScriptValue();
    }

    // The certificate listing's callback arguments.
    ScriptValueList ListCertificates(double slot) {
        // The answer is a code followed by an array of entries, or by null when the token holds
        // nothing. An empty list stands for no answer at all.
        auto f = NewFunction();
        Call("JS_C_ExportCertificate", {Num(slot), Fn(f)});
        EXPECT_TRUE(WaitForCalls(f, 1));
        return f->calls.empty() ? ScriptValueList{} : f->calls[0];
    }

    // An export with the format given after the callback.
    double ExportCode(const std::string& id, const std::string& path, double format) {
        // Ask and AskCode put the callback last, which leaves no room for the format behind it, so
        // the call is built by hand. No answer gives -1.
        auto f = NewFunction();
        Call("JS_C_ExportCertificateFile", {Num(0), Str(id), Str(path), Fn(f), Num(format)});
        EXPECT_TRUE(WaitForCalls(f, 1));
        return f->calls.empty() ? -1 : f->calls[0][0].AsNumber();
    }

    // Reads the user PIN's remaining tries from the token information, so asking spends none. No
    // answer gives -1.
    double UserTries(double slot) {
        auto f = NewFunction();
        Call("JS_C_GetTokenInfo", {Num(slot), Fn(f)});
        EXPECT_TRUE(WaitForCalls(f, 1));
        return f->calls.empty() ? -1 : f->calls[0][1].Get("userPinRetry")->AsNumber();
    }

    // The user picks a folder in the chooser.
    void ChooseFolder(const std::string& folder) {
        // The page's request has to come first: it leaves the callback that OpenDirectoryCallback
        // then answers, the test standing in for the dialog. The folder stays chosen for the
        // file-writing calls that follow.
        auto f = NewFunction();
        Call("JS_C_GetDirectory", {Fn(f)});
        handler->OpenDirectoryCallback(folder);
        ASSERT_TRUE(WaitForCalls(f, 1));
    }

    // The directory the module watches; each token file lies directly in it under the name given
    // to CreateToken.
    std::string tokens;
};

// Follows one token through a wrong PIN, a change by the user and an unblock by the security
// officer. After a success the new PIN is used to log in, because a zero code alone would not show
// that the token took it.
TEST_F(TavrinDispatcherTest, PinOperationsReachTheToken) {
    CreateToken("a");
    Init();
    const double slot = 0;
    // 0xA0 is CKR_PIN_INCORRECT: this attempt does reach the token and costs a try, which leaves
    // the 2 that the later check compares with.
    EXPECT_EQ(AskCode("JS_C_Login", {Num(slot), Str("0000"), Num(1)}), 0xA0);
    EXPECT_EQ(UserTries(slot), 2);
    // Wrong argument counts and confirmations never reach the card: no try is spent.
    EXPECT_EQ(Call("JS_C_Login", {Num(slot), Str("0000")}).AsNumber(), 7);
    // The old PIN is wrong here as well as the confirmation. Had the card seen it, the answer
    // would be 0xA0 and one try fewer; 161 (0xA1, CKR_PIN_INVALID) with still 2 tries shows that
    // the comparison of the new PINs comes first.
    EXPECT_EQ(AskCode("JS_C_ChangePIN", {Num(slot), Num(1), Str("0000"), Str("5678"), Str("8765"),
                                         ScriptValue::Boolean(false)}),
              161);
    EXPECT_EQ(UserTries(slot), 2);

    // The same change with the right old PIN and equal new ones. From here on the user PIN is
    // 5678, not kUserPin.
    EXPECT_EQ(AskCode("JS_C_ChangePIN", {Num(slot), Num(1), Str(kUserPin), Str("5678"), Str("5678"),
                                         ScriptValue::Boolean(false)}),
              0);
    EXPECT_EQ(AskCode("JS_C_Login", {Num(slot), Str("5678"), Num(1)}), 0);
    EXPECT_EQ(AskCode("JS_C_Logout", {Num(slot)}), 0);

    // The user was logged out just above because PKCS#11 does not let the user and the security
    // officer be logged in at the same time. The same holds for the logout before the last login.
    EXPECT_EQ(AskCode("JS_C_Login", {Num(slot), Str(kSoPin), Num(0)}), 0);
    EXPECT_EQ(AskCode("JS_C_UnblockPIN",
                      {Num(slot), Str("2468"), Str("2469"), Num(0), ScriptValue::Boolean(false)}),
              161);
    // With equal PINs the unblock replaces 5678 by 2468 without the old one being given.
    EXPECT_EQ(AskCode("JS_C_UnblockPIN",
                      {Num(slot), Str("2468"), Str("2468"), Num(0), ScriptValue::Boolean(false)}),
              0);
    EXPECT_EQ(AskCode("JS_C_Logout", {Num(slot)}), 0);
    EXPECT_EQ(AskCode("JS_C_Login", {Num(slot), Str("2468"), Num(1)}), 0);
}

// Token a exists before the module starts and causes no event, so the first event counted belongs
// to b.
TEST_F(TavrinDispatcherTest, TokenFilesComingAndGoingAreSlotEvents) {
    CreateToken("a");
    auto events = NewFunction();
    Call("JS_C_RegisterCallback", {Fn(events)});
    Init();

    CreateToken("b");
    // The event is awaited before the slots are listed; otherwise the list could be read before
    // the module has noticed the new file.
    ASSERT_TRUE(WaitForCalls(events, 1));
    // The event carries the slot's id: a sits in slot 0, so b coming, and later going, is reported
    // as slot 1.
    EXPECT_EQ(events->calls[0][0].AsNumber(), 1);
    auto slots = NewFunction();
    Call("JS_C_GetSlotList", {Fn(slots)});
    ASSERT_TRUE(WaitForCalls(slots, 1));
    ASSERT_EQ(slots->calls[0][1].AsArray().size(), 2u);
    EXPECT_EQ(slots->calls[0][1].AsArray()[1].Get("slotName")->AsString(),
              "Brennet Virtual Reader 1");
    EXPECT_EQ(slots->calls[0][1].AsArray()[1].Get("tokenName")->AsString(), "b");

    ASSERT_EQ(RunCommand(Tool("remove " + Quote(tokens + "/b"))), 0);
    ASSERT_TRUE(WaitForCalls(events, 2));
    EXPECT_EQ(events->calls[1][0].AsNumber(), 1);

    // After finalising, a new token file must stay unreported. The loop is pumped for 700 ms to
    // give a late event the chance to show itself, and the count has to remain at 2.
    Call("JS_C_Uninit");
    CreateToken("c");
    loop->RunFor(std::chrono::milliseconds(700));
    EXPECT_EQ(events->calls.size(), 2u);
}

// Uses a module whose slot wait returns immediately instead of blocking until something changes,
// and bounds how many events the page gets from it.
TEST_F(TavrinDispatcherTest, AWaitThatAnswersAtOnceIsDeliveredAboutOnceASecond) {
    CreateToken("a");
    // Overwrites the entry that SetUp wrote, so this and the two variables below must come before
    // Init, which starts the module.
    std::ofstream(temp.file("libconf")) << "module: " << BRIDGE_LYING_MODULE << "\n";
    setenv("LYING_TARGET", (std::string(BRIDGE_STAGE_LIBDIR) + "/Brennet/libtavrin.so").c_str(), 1);
    setenv("LYING_LIES", "wait-at-once", 1);
    auto events = NewFunction();
    Call("JS_C_RegisterCallback", {Fn(events)});
    Init();
    // Watched for a while on purpose: the point is that deliveries do not pile up.
    loop->RunFor(std::chrono::milliseconds(3500));
    // At about one delivery a second, 3.5 seconds give three or four. The bounds of 2 and 5 allow
    // for a slow machine, while a loop without a pause would go far past them.
    EXPECT_GE(events->calls.size(), 2u);
    EXPECT_LE(events->calls.size(), 5u);
    Call("JS_C_Uninit");
    unsetenv("LYING_TARGET");
    unsetenv("LYING_LIES");
}

// A NUL inside a token's label or serial number reaches the page whole, with what follows it.
TEST_F(TavrinDispatcherTest, NamesHoldingANulReachThePageWhole) {
    // The token is made with the plain label Alpha; the module in between puts the NUL into it
    // when the dispatcher asks.
    CreateToken("Alpha");
    // Expiring soon and with its key, so that the UI process is told of it by its name.
    const std::string der = temp.file("pair.der");
    const std::string key = temp.file("pair.key");
    // The length is given because a string built from the bare literal would end at the NUL: 3 + 1
    // + 4 = 8 characters instead of 3.
    ASSERT_TRUE(WriteExpiringPair(std::string("Nul\0Name", 8), der, key));
    AddCertificate("Alpha", "--cert " + Quote(der) + " --key " + Quote(key));
    std::ofstream(temp.file("libconf")) << "module: " << BRIDGE_LYING_MODULE << "\n";
    setenv("LYING_TARGET", (std::string(BRIDGE_STAGE_LIBDIR) + "/Brennet/libtavrin.so").c_str(), 1);
    setenv("LYING_LIES", "nul-in-names", 1);
    Init();
    // One character, the NUL and the remaining four letters make 6. Comparing whole strings of
    // that length catches both a cut at the NUL and a NUL that was dropped.
    const std::string label("A\0lpha", 6);
    auto slots = NewFunction();
    Call("JS_C_GetSlotList", {Fn(slots)});
    ASSERT_TRUE(WaitForCalls(slots, 1));
    ASSERT_EQ(slots->calls[0][1].AsArray().size(), 1u);
    const ScriptValue& slot = slots->calls[0][1].AsArray()[0];
    EXPECT_EQ(slot.Get("tokenName")->AsString(), label);
    const std::string serial = slot.Get("serialNumber")->AsString();
    // 16 is the fixed width of a serial number in PKCS#11 token information, so a full-length
    // result means nothing after the NUL was lost.
    ASSERT_EQ(serial.size(), 16u);
    EXPECT_EQ(serial[1], '\0');
    ScriptValueList token = Ask("JS_C_GetTokenInfo", {Num(0)});
    ASSERT_EQ(token.size(), 2u);
    EXPECT_EQ(token[1].Get("tokenName")->AsString(), label);
    EXPECT_EQ(token[1].Get("serialNumber")->AsString(), serial);
    // More than two characters with the NUL at index 1 means that text still follows it.
    for (const char* field : {"manufacturer", "model"}) {
        const std::string text = token[1].Get(field)->AsString();
        ASSERT_GT(text.size(), 2u) << field;
        EXPECT_EQ(text[1], '\0') << field;
    }
    // The answer itself is not needed here: listing the certificates is what makes the dispatcher
    // report the expiring one to the UI process.
    ListCertificates(0);
    ASSERT_EQ(context->messenger->attention.size(), 1u);
    // This is the certificate's name, not the token's. For the UI process the NUL is spelled out
    // as the four visible characters \x00, so the label has 11 characters instead of 8.
    EXPECT_EQ(context->messenger->attention[0].label, "Nul\\x00Name");
    Call("JS_C_Uninit");
    unsetenv("LYING_TARGET");
    unsetenv("LYING_LIES");
}

// The parameter is the number of certificates put on the token before it is listed.
class ManyCertificates : public TavrinDispatcherTest, public ::testing::WithParamInterface<int> {};

// Stores the same certificate under different ids, so the entries can only be told apart by
// CertificateID and a lost or repeated one shows up in the set of ids.
TEST_P(ManyCertificates, ListingGivesEveryCertificate) {
    const int count = GetParam();
    CreateToken("a");
    for (int i = 0; i < count; ++i) {
        char id[16];
        // Two hexadecimal digits starting at 01: the 16th certificate gets 10 and the 20th gets
        // 14.
        std::snprintf(id, sizeof id, "%02x", i + 1);
        AddCertificate("a", "--cert " + Quote(std::string(BRIDGE_FIXTURES_DIR) + "/rsa2048.der") +
                                " --id " + id);
    }
    Init();
    // Both calls share this function, so an answer to the second would be counted as well.
    auto f = NewFunction();
    Call("JS_C_ExportCertificate", {Num(0), Fn(f)});
    Call("JS_C_ExportCertificate", {Num(0), Fn(f)});  // dropped while the first runs
    ASSERT_TRUE(WaitForCalls(f, 1));
    // Extra time after the first answer, so that an unwanted second one would arrive before the
    // count is checked.
    loop->RunFor(std::chrono::milliseconds(300));
    ASSERT_EQ(f->calls.size(), 1u);
    ASSERT_EQ(f->calls[0][0].AsNumber(), 0);
    const ScriptValueList& list = f->calls[0][1].AsArray();
    ASSERT_EQ(list.size(), static_cast<std::size_t>(count));
    std::set<std::string> ids;
    for (const ScriptValue& cert : list) {
        // Names and their order are both compared, so a property added, removed or moved in the
        // listing fails here.
        EXPECT_EQ(Keys(cert),
                  (std::vector<std::string>{"CertificateID", "CertificateLabel", "CommonName",
                                            "ExpirationDate", "KeyUsage", "PublickeyType",
                                            "PublickeySize", "IsCertCA", "ExpirationDateValue",
                                            "KeyUsageBits", "ExpiresInDays", "ItemKind", "KeyLabel",
                                            "CertificateKeyType", "Issuer", "SerialNumber"}));
        EXPECT_EQ(cert.Get("PublickeyType")->AsNumber(), -1);  // no key pair on the token
        EXPECT_FALSE(cert.Get("IsCertCA")->AsBool());
        ids.insert(cert.Get("CertificateID")->AsString());
    }
    // Counting the entries alone would not notice one certificate listed twice in place of
    // another; the set drops such duplicates.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(count));
}

INSTANTIATE_TEST_SUITE_P(Counts, ManyCertificates, ::testing::Values(16, 20));

// Carries one certificate and its key through listing, details, export and deletion. The steps
// build on each other: the id comes from the listing, exported files are compared with the
// original DER, and the deletion checks at the end need the pair untouched until then.
TEST_F(TavrinDispatcherTest, CertificateDetailsExportAndDeletion) {
    const std::string der = temp.file("serial.der");
    const std::string key = temp.file("serial.key");
    // The serial number is fixed at 0x7F80 because its second byte is above 127. The details give
    // the bytes as numbers, and a signed byte would come out as -128 instead of the 128 expected
    // further down.
    ASSERT_EQ(RunCommand("openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                         "-nodes -keyout " +
                         Quote(key) + " -outform DER -out " + Quote(der) +
                         " -subj '/CN=Serial Test' -set_serial 0x7F80 -days 30"),
              0);
    CreateToken("a");
    AddCertificate("a", "--cert " + Quote(der) + " --key " + Quote(key));
    Init();

    ScriptValueList listing = ListCertificates(0);
    ASSERT_EQ(listing.size(), 2u);
    ASSERT_EQ(listing[1].AsArray().size(), 1u);
    const ScriptValue& entry = listing[1].AsArray()[0];
    // Type 3 is what this elliptic curve pair gives, with its size in bits; the RSA pair of the
    // PKCS#12 test gives 0 and 2048.
    EXPECT_EQ(entry.Get("PublickeyType")->AsNumber(), 3);
    EXPECT_EQ(entry.Get("PublickeySize")->AsNumber(), 256);
    // What the page's filter reads: the serial number as the details write it, and the issuer.
    EXPECT_EQ(entry.Get("SerialNumber")->AsString(), "7f80");
    EXPECT_EQ(entry.Get("Issuer")->AsString(), "Serial Test");
    const std::string id = entry.Get("CertificateID")->AsString();
    // Made for 30 days a moment ago (29 whole days left once a second has passed), and the UI
    // process told of it.
    const double days = entry.Get("ExpiresInDays")->AsNumber();
    EXPECT_TRUE(days == 29 || days == 30) << days;
    // One listing has run so far, so there is one message; its days and fingerprint must agree
    // with what the page itself is given.
    ASSERT_EQ(context->messenger->attention.size(), 1u);
    EXPECT_EQ(context->messenger->attention[0].label, "Serial Test");
    EXPECT_EQ(context->messenger->attention[0].daysLeft, days);

    const ScriptValue details = AskValue("JS_C_GetCertificateDetails", {Num(0), Str(id)});
    // As with the listing, the order of the names counts too.
    EXPECT_EQ(Keys(details), (std::vector<std::string>{"version",
                                                       "issuer",
                                                       "validFrom",
                                                       "validTo",
                                                       "commonName",
                                                       "email",
                                                       "certificateUsage",
                                                       "publicKey",
                                                       "serialNumber",
                                                       "certificationPath",
                                                       "validFromValue",
                                                       "validToValue",
                                                       "usageBits",
                                                       "publicKeyType",
                                                       "publicKeyBits",
                                                       "sha256Fingerprint",
                                                       "sha1Fingerprint",
                                                       "subjectName",
                                                       "issuerName",
                                                       "alternativeNames",
                                                       "extendedKeyUsages",
                                                       "expiresInDays",
                                                       "certificationPathMarks",
                                                       "issuerOnToken",
                                                       "itemKind",
                                                       "keyLabel"}));
    // The raw forms beside the English texts: ISO dates, usage bits, the certificate's key.
    EXPECT_EQ(details.Get("validToValue")->AsString().size(), 10u);
    EXPECT_EQ(details.Get("publicKeyType")->AsNumber(), 3);
    EXPECT_EQ(details.Get("publicKeyBits")->AsNumber(), 256);
    EXPECT_EQ(details.Get("commonName")->AsString(), "Serial Test");
    EXPECT_EQ(details.Get("subjectName")->AsString(), "CN=Serial Test");
    // The days are worked out again for this call, and a whole day may have run out since the
    // listing, for example 30 then and 29 now.
    EXPECT_NEAR(details.Get("expiresInDays")->AsNumber(), days, 1);
    EXPECT_EQ(details.Get("sha256Fingerprint")->AsString(),
              context->messenger->attention[0].fingerprint);
    // 32 bytes as two digits each, with 31 separators between them: 64 + 31 = 95.
    EXPECT_EQ(details.Get("sha256Fingerprint")->AsString().size(), 95u);
    ScriptValueList serial = details.Get("serialNumber")->AsArray();
    ASSERT_EQ(serial.size(), 2u);
    EXPECT_EQ(serial[0].AsNumber(), 0x7F);
    EXPECT_EQ(serial[1].AsNumber(), 128);
    ASSERT_EQ(details.Get("certificationPath")->AsArray().size(), 1u);
    EXPECT_EQ(details.Get("certificationPath")->AsArray()[0].AsString(), "Serial Test");
    // Self-signed: its own key verifies it, and no issuer is missing.
    ASSERT_EQ(details.Get("certificationPathMarks")->AsArray().size(), 1u);
    EXPECT_EQ(details.Get("certificationPathMarks")->AsArray()[0].AsNumber(),
              0x02);  // its signature verifies; no key usage: no authority
    EXPECT_TRUE(details.Get("issuerOnToken")->AsBool());

    // An id that matches nothing still gets a complete object with blank values and empty arrays,
    // not null, so the fields can be read without a check.
    const ScriptValue unknown = AskValue("JS_C_GetCertificateDetails", {Num(0), Str("999")});
    EXPECT_EQ(unknown.Get("commonName")->AsString(), "");
    EXPECT_EQ(unknown.Get("publicKey")->AsString(), "0");
    EXPECT_TRUE(unknown.Get("serialNumber")->AsArray().empty());
    EXPECT_TRUE(unknown.Get("certificationPath")->AsArray().empty());

    // The page joins the chosen folder and the typed name, with or without a slash between.
    for (const std::string& folder : {temp.path(), temp.path() + "/"}) {
        // The second round gives a path with two slashes in a row, which must still count as lying
        // in the chosen folder.
        ChooseFolder(folder);
        const std::string exported = folder + "/exported.der";
        // Both rounds name the same file, and an export does not replace an existing one unless
        // told to, so the second would be refused without this.
        std::filesystem::remove(exported);
        EXPECT_EQ(AskCode("JS_C_ExportCertificateFile", {Num(0), Str(id), Str(exported)}), 0);
        EXPECT_EQ(ReadBytes(exported), ReadBytes(der));
    }
    // A file already there stays unless the page says to replace it.
    const std::string existing = temp.file("exported.der");
    std::ofstream(existing) << "old";
    // Only the boolean true allows replacing. A non-empty string or the number 1, which a script
    // would treat as true, is refused just like false, and the old content stays.
    for (const ScriptValue& replace : {ScriptValue::Boolean(false), Str("yes"), Num(1)}) {
        auto f = NewFunction();
        Call("JS_C_ExportCertificateFile",
             {Num(0), Str(id), Str(existing), Fn(f), Num(0), replace});
        ASSERT_TRUE(WaitForCalls(f, 1));
        // The card layer's file-exists code, as a signed 32-bit number.
        EXPECT_EQ(f->calls[0][0].AsNumber(), static_cast<std::int32_t>(0x80000020u));
        EXPECT_EQ(ReadBytes(existing), (std::vector<unsigned char>{'o', 'l', 'd'}));
    }
    {
        auto f = NewFunction();
        Call("JS_C_ExportCertificateFile",
             {Num(0), Str(id), Str(existing), Fn(f), Num(0), ScriptValue::Boolean(true)});
        ASSERT_TRUE(WaitForCalls(f, 1));
        EXPECT_EQ(f->calls[0][0].AsNumber(), 0);
        EXPECT_EQ(ReadBytes(existing), ReadBytes(der));
    }
    // Text for a .pem or .crt name, or when asked for; a format that does not exist is refused.
    const std::string pem = temp.file("exported.pem");
    EXPECT_EQ(AskCode("JS_C_ExportCertificateFile", {Num(0), Str(id), Str(pem)}), 0);
    std::vector<unsigned char> text = ReadBytes(pem);
    // 27 is the length of the PEM header line; for the public key below it is 26.
    EXPECT_EQ(std::string(text.begin(), text.begin() + 27), "-----BEGIN CERTIFICATE-----");
    const std::string asked = temp.file("asked.bin");
    // The name ends in .bin, so only the requested format 2 can have made this text.
    EXPECT_EQ(ExportCode(id, asked, 2), 0);
    EXPECT_EQ(ReadBytes(asked), text);  // a self-signed certificate is its own chain
    // Format 3 is the public key's PEM.
    const std::string publicKey = temp.file("key.pem");
    // Again asked for by number, since the .pem name alone gives the certificate.
    EXPECT_EQ(ExportCode(id, publicKey, 3), 0);
    std::vector<unsigned char> keyText = ReadBytes(publicKey);
    EXPECT_EQ(std::string(keyText.begin(), keyText.begin() + 26), "-----BEGIN PUBLIC KEY-----");
    EXPECT_EQ(ExportCode(id, temp.file("x.pem"), 4), 7);
    EXPECT_FALSE(std::filesystem::exists(temp.file("x.pem")));
    // The folder is accepted as a choice although it does not exist; the export into it then has
    // to fail. Which code it fails with is left open.
    ChooseFolder(temp.file("missing"));
    EXPECT_NE(AskCode("JS_C_ExportCertificateFile",
                      {Num(0), Str(id), Str(temp.file("missing/exported.der"))}),
              0);

    // Without the user's login the private key is out of sight: the pair stays whole.
    EXPECT_EQ(AskCode("JS_C_DeleteCertificate", {Num(0), Str(id)}),
              0x101);  // CKR_USER_NOT_LOGGED_IN
    // Lists again to show that the refused deletion left the certificate in place and not just the
    // key.
    listing = ListCertificates(0);
    ASSERT_EQ(listing.size(), 2u);
    ASSERT_EQ(listing[1].AsArray().size(), 1u);
    EXPECT_EQ(listing[1].AsArray()[0].Get("CertificateID")->AsString(), id);

    EXPECT_EQ(AskCode("JS_C_Login", {Num(0), Str(kUserPin), Num(1)}), 0);
    // Counting first destroys nothing and says what would go; flags the layer lacks are refused.
    for (double flags : {2.0, 4.0, -1.0, 0.5}) {
        // The flags follow the callback, so AskCode cannot be used. 2 counts only; the others get
        // 7, CKR_ARGUMENTS_BAD. The value 0.5 matters because cut to an integer it would become 0,
        // a call without flags.
        auto f = NewFunction();
        Call("JS_C_DeleteCertificate", {Num(0), Str(id), Fn(f), Num(flags)});
        ASSERT_TRUE(WaitForCalls(f, 1));
        EXPECT_EQ(f->calls[0][0].AsNumber(), flags == 2.0 ? 0 : 7) << flags;
        if (flags == 2.0) {
            const ScriptValue& counts = f->calls[0][1];
            EXPECT_EQ(counts.Get("certificates")->AsNumber(), 1);
            EXPECT_EQ(counts.Get("publicKeys")->AsNumber(), 1);
            EXPECT_EQ(counts.Get("privateKeys")->AsNumber(), 1);
        }
    }
    // The entry is still there after the count and the three refusals; the next call, without
    // flags, is the one that deletes.
    ASSERT_EQ(ListCertificates(0)[1].AsArray().size(), 1u);
    EXPECT_EQ(AskCode("JS_C_DeleteCertificate", {Num(0), Str(id)}), 0);
    listing = ListCertificates(0);
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_EQ(listing[0].AsNumber(), 0);
    // A token with nothing on it is a success with null in place of an array, so the list must be
    // tested before it is walked.
    EXPECT_TRUE(listing[1].IsNull());
}

// An import takes two calls: JS_C_InitImportCertificate opens the file and says what is in it, and
// JS_C_ImportCertificate writes what was opened. The login comes first, as the private key is
// written too.
TEST_F(TavrinDispatcherTest, Pkcs12ImportThenDeleteEverything) {
    CreateToken("a");
    Init();
    const auto p12 = ReadBytes(std::string(BRIDGE_FIXTURES_DIR) + "/rsa2048.p12");
    ASSERT_FALSE(p12.empty());
    const ScriptValue file = ScriptValue::Bytes(p12);
    EXPECT_EQ(AskCode("JS_C_Login", {Num(0), Str(kUserPin), Num(1)}), 0);
    // A wrong password leaves the file for another one.
    EXPECT_EQ(static_cast<std::uint32_t>(
                  AskCode("JS_C_InitImportCertificate", {Num(0), file, Str("wrong")})),
              CKR_VENDOR_IMPORT_PASSWORD);
    ScriptValueList read = Ask("JS_C_InitImportCertificate", {Num(0), file, Str("test1234")});
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].AsNumber(), 0);
    EXPECT_EQ(read[1].Get("kind")->AsNumber(), ZEMLOR_IMPORT_PKCS12);
    EXPECT_TRUE(read[1].Get("withKey")->AsBool());
    EXPECT_EQ(read[1].Get("name")->AsString(), "RSA 2048 Test");
    // Nothing has been written yet, so the pair is not on the token; the same question after the
    // import must give true.
    EXPECT_FALSE(read[1].Get("present")->AsBool());
    EXPECT_EQ(
        AskCode("JS_C_ImportCertificate", {Num(0), Str(""), Num(0), ScriptValue::Boolean(false)}),
        0);
    // Read again, the file is on the token; only a replacement writes then.
    read = Ask("JS_C_InitImportCertificate", {Num(0), file, Str("test1234")});
    ASSERT_EQ(read.size(), 2u);
    EXPECT_TRUE(read[1].Get("present")->AsBool());
    EXPECT_EQ(read[1].Get("replacedKeyPairs")->AsNumber(), 1);
    // The last argument says whether to replace. With false the pair already there is kept and the
    // import ends with its own code.
    EXPECT_EQ(
        static_cast<std::uint32_t>(AskCode("JS_C_ImportCertificate",
                                           {Num(0), Str(""), Num(0), ScriptValue::Boolean(false)})),
        CKR_VENDOR_IMPORT_PRESENT);
    // The refused import has let the opened file go, so it must be read once more before the
    // replacement can be written.
    ASSERT_EQ(AskCode("JS_C_InitImportCertificate", {Num(0), file, Str("test1234")}), 0);
    EXPECT_EQ(
        AskCode("JS_C_ImportCertificate", {Num(0), Str(""), Num(0), ScriptValue::Boolean(true)}),
        0);
    // The release answers directly and takes no callback. These two arguments make no difference
    // to the result; the next test calls it with none.
    EXPECT_EQ(Call("JS_C_FinalImportCertificate", {Num(1), Num(2)}).AsNumber(), 0);

    ScriptValueList listing = ListCertificates(0);
    ASSERT_EQ(listing.size(), 2u);
    // One entry, not two: the replacement took the place of the first import instead of adding to
    // it.
    ASSERT_EQ(listing[1].AsArray().size(), 1u);
    EXPECT_EQ(listing[1].AsArray()[0].Get("PublickeyType")->AsNumber(), 0);
    EXPECT_EQ(listing[1].AsArray()[0].Get("PublickeySize")->AsNumber(), 2048);

    // An empty identifier deletes every item.
    EXPECT_EQ(AskCode("JS_C_DeleteCertificate", {Num(0), Str("")}), 0);
    listing = ListCertificates(0);
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_TRUE(listing[1].IsNull());
}

// The password goes to the native side once, with the read; the import takes none, and the file
// opened with it is let go however the import ends, and when its token goes away.
TEST_F(TavrinDispatcherTest, ImportFileIsOpenedOnceAndLetGoAfterEveryEnding) {
    // Each ending is tested the same way: read the file, bring about the ending, then try another
    // import. CKR_DATA_INVALID from that last try means no file is held any more.
    CreateToken("a");
    auto events = NewFunction();
    Call("JS_C_RegisterCallback", {Fn(events)});
    Init();
    const ScriptValue file =
        ScriptValue::Bytes(ReadBytes(std::string(BRIDGE_FIXTURES_DIR) + "/rsa2048.p12"));
    const ScriptValue keep = ScriptValue::Boolean(false), replace = ScriptValue::Boolean(true);
    EXPECT_EQ(AskCode("JS_C_Login", {Num(0), Str(kUserPin), Num(1)}), 0);
    auto read = [&] {
        return AskCode("JS_C_InitImportCertificate", {Num(0), file, Str("test1234")});
    };
    // Takes the password and the replace choice and gives the result code; the slot and the
    // remaining argument stay the same throughout.
    auto import = [&](const ScriptValue& password, const ScriptValue& choice) {
        return static_cast<std::uint32_t>(
            AskCode("JS_C_ImportCertificate", {Num(0), password, Num(0), choice}));
    };

    // A password given a second time is refused unread, and the file goes with it.
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(import(Str("test1234"), keep), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(import(Str(""), keep), CKR_DATA_INVALID);
    // Done: written without the password, then nothing is left to write again.
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(import(Str(""), keep), CKR_OK);
    // Tries with replace on purpose: a file still held would be written over the one on the token
    // and give CKR_OK, while keep would stop at the pair already present.
    EXPECT_EQ(import(Str(""), replace), CKR_DATA_INVALID);
    // Failed (the file is on the token now): gone as well.
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(import(Str(""), keep), CKR_VENDOR_IMPORT_PRESENT);
    EXPECT_EQ(import(Str(""), replace), CKR_DATA_INVALID);
    // Cancelled or the dialog closed: the page's release.
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(Call("JS_C_FinalImportCertificate").AsNumber(), 0);
    EXPECT_EQ(import(Str(""), replace), CKR_DATA_INVALID);
    // Another file read takes its place, even one that does not open.
    ASSERT_EQ(read(), 0);
    // A single 0x30 is the start of a DER sequence with neither length nor content, so it cannot
    // be read as a certificate file. The good file read before it must be gone all the same.
    EXPECT_EQ(static_cast<std::uint32_t>(AskCode("JS_C_InitImportCertificate",
                                                 {Num(0), ScriptValue::Bytes({0x30}), Str("")})),
              CKR_DATA_INVALID);
    EXPECT_EQ(import(Str(""), replace), CKR_DATA_INVALID);
    // The token went away, with nothing but the read done: the native side lets the file go
    // itself, before the page hears of it.
    ASSERT_EQ(read(), 0);
    ASSERT_EQ(RunCommand(Tool("remove " + Quote(tokens + "/a"))), 0);
    ASSERT_TRUE(WaitForCalls(events, 1));
    // The new token takes the same slot but is a different one. Both events are awaited, and the
    // login is repeated because it went with the old token. A file still held would now be written
    // to a token it was never read for.
    CreateToken("a");
    ASSERT_TRUE(WaitForCalls(events, 2));
    EXPECT_EQ(AskCode("JS_C_Login", {Num(0), Str(kUserPin), Num(1)}), 0);
    EXPECT_EQ(import(Str(""), replace), CKR_DATA_INVALID);
    Call("JS_C_Uninit");
}

// Makes a key pair on the token and then a certificate request for it. The request goes to a file,
// so most of the checks are about which paths are accepted.
TEST_F(TavrinDispatcherTest, KeyPairIsMadeAndItsRequestSavedInTheChosenFolder) {
    CreateToken("a");
    Init();
    EXPECT_EQ(AskValue("JS_C_GetKeyPairChoices", {Num(0)}).AsNumber(), 0x1F);
    EXPECT_EQ(AskValue("JS_C_GetKeyPairChoices", {Num(77)}).AsNumber(), 0) << "no such slot";

    auto generated = NewFunction();
    Call("JS_C_GenerateKeyPair", {Num(0), Num(8), Str("Mine"), Num(2), Fn(generated)});
    ASSERT_TRUE(WaitForCalls(generated, 1));
    // 0x101 is CKR_USER_NOT_LOGGED_IN. The callback still gets its second argument, null in place
    // of the new pair's id.
    EXPECT_EQ(generated->calls[0][0].AsNumber(), 0x101) << "made without the user's login";
    EXPECT_TRUE(generated->calls[0][1].IsNull());

    EXPECT_EQ(AskCode("JS_C_Login", {Num(0), Str(kUserPin), Num(1)}), 0);
    // A new function, so that calls[0] is the answer to this attempt and not the earlier refusal.
    generated = NewFunction();
    Call("JS_C_GenerateKeyPair", {Num(0), Num(8), Str("Mine"), Num(2), Fn(generated)});
    ASSERT_TRUE(WaitForCalls(generated, 1));
    ASSERT_EQ(generated->calls[0][0].AsNumber(), 0);
    const std::string id = generated->calls[0][1].AsString();
    ScriptValueList listing = ListCertificates(0);
    // A key pair without a certificate is listed as an item of its own, under the id that the
    // generation returned.
    ASSERT_EQ(listing[1].AsArray().size(), 1u);
    EXPECT_EQ(listing[1].AsArray()[0].Get("CertificateID")->AsString(), id);
    EXPECT_EQ(listing[1].AsArray()[0].Get("PublickeyType")->AsNumber(), 3);

    const std::string request = temp.file("mine.csr");
    // Only the path changes between the attempts, so a refusal can come from nothing else.
    auto requestArguments = [&](const std::string& path) {
        return ScriptValueList{Num(0),         Str(id),  Str("Mine"), Str("me@example.org"),
                               Str("Example"), Str(path)};
    };
    // Only a .csr file directly inside the folder the user chose.
    EXPECT_EQ(AskCode("JS_C_CreateCertificateRequest", requestArguments(request)), 7)
        << "no folder chosen yet";
    ChooseFolder(temp.path());
    EXPECT_EQ(AskCode("JS_C_CreateCertificateRequest", requestArguments(temp.file("mine.pem"))), 7);
    // This path begins with the chosen folder's text but leads out of it, so comparing beginnings
    // would not be enough to refuse it.
    EXPECT_EQ(
        AskCode("JS_C_CreateCertificateRequest", requestArguments(temp.path() + "/../mine.csr")),
        7);
    // Checked before the successful call, since afterwards the file exists rightly.
    EXPECT_FALSE(std::filesystem::exists(request));
    EXPECT_EQ(AskCode("JS_C_CreateCertificateRequest", requestArguments(request)), 0);
    std::ifstream in(request);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "-----BEGIN CERTIFICATE REQUEST-----");
    // A request is signed with the key it asks a certificate for. The check by openssl therefore
    // shows that the token's private key made the signature and that it matches the public key in
    // the file.
    EXPECT_EQ(RunCommand("openssl req -verify -noout -in " + Quote(request)), 0);
}

}  // namespace
// A blank token set up from the page's functions, then named for other programs.
TEST_F(TavrinDispatcherTest, BlankTokenIsSetUpAndItsKeyNamed) {
    // Made without a label or PINs, so the token cannot be used until the calls below have set it
    // up.
    ASSERT_EQ(RunCommand(Tool("create " + Quote(tokens + "/blank") + " --blank")), 0);
    Init();
    EXPECT_EQ(AskCode("JS_C_InitToken", {Num(0), Str(kSoPin), Str("other"), Str("Fresh")}), 161)
        << "the confirmation differs";
    // The order is fixed: initialising sets the security officer's PIN and the label, and the user
    // PIN can be set only with that PIN. The earlier refusal, 161 for the differing confirmation,
    // left the token blank, so this one still works.
    EXPECT_EQ(AskCode("JS_C_InitToken", {Num(0), Str(kSoPin), Str(kSoPin), Str("Fresh")}), 0);
    EXPECT_EQ(AskCode("JS_C_InitUserPin", {Num(0), Str(kSoPin), Str(kUserPin), Str(kUserPin)}), 0);
    EXPECT_EQ(AskCode("JS_C_Login", {Num(0), Str(kUserPin), Num(1)}), 0);
    auto counted = NewFunction();
    Call("JS_C_CountTokenObjects", {Num(0), Fn(counted)});
    ASSERT_TRUE(WaitForCalls(counted, 1));
    // A newly set up token holds no objects; the key pair comes next.
    EXPECT_EQ(counted->calls[0][1].AsNumber(), 0);

    auto generated = NewFunction();
    Call("JS_C_GenerateKeyPair", {Num(0), Num(8), Str("Mine"), Num(2), Fn(generated)});
    ASSERT_TRUE(WaitForCalls(generated, 1));
    ASSERT_EQ(generated->calls[0][0].AsNumber(), 0);
    const std::string id = generated->calls[0][1].AsString();

    // Adds the callback and gives back all its arguments, so a test can look at the code and the
    // text together.
    auto text = [&](const std::string& name, ScriptValueList arguments) {
        auto f = NewFunction();
        arguments.push_back(Fn(f));
        Call(name, arguments);
        EXPECT_TRUE(WaitForCalls(f, 1));
        return f->calls.empty() ? ScriptValueList{} : f->calls[0];
    };
    ScriptValueList token = text("JS_C_GetTokenUri", {Num(0)});
    ASSERT_EQ(token[0].AsNumber(), 0);
    EXPECT_NE(token[1].AsString().find("token=Fresh"), std::string::npos) << token[1].AsString();
    ScriptValueList key = text("JS_C_GetItemUri", {Num(0), Str(id), Str("privateKey")});
    ASSERT_EQ(key[0].AsNumber(), 0);
    // In a PKCS#11 URI the object is the item's label and type says which half of the pair is
    // meant, so another program finds the private key by name.
    EXPECT_NE(key[1].AsString().find("object=Mine;type=private"), std::string::npos)
        << key[1].AsString();
    // A kind that is not known gives 7, CKR_ARGUMENTS_BAD, and null instead of a text.
    ScriptValueList wrongKind = text("JS_C_GetItemUri", {Num(0), Str(id), Str("secret")});
    EXPECT_EQ(wrongKind[0].AsNumber(), 7);
    EXPECT_TRUE(wrongKind[1].IsNull());
    ScriptValueList ssh = text("JS_C_GetSshPublicKey", {Num(0), Str(id)});
    ASSERT_EQ(ssh[0].AsNumber(), 0);
    // Tests for a beginning: rfind from position 0 can match only there. The encoded key starts
    // with a four-byte length, 00 00 00 13 for the 19 letters of the type name, and its first
    // three zero bytes become AAAA in Base64.
    EXPECT_EQ(ssh[1].AsString().rfind("ecdsa-sha2-nistp256 AAAA", 0), 0u) << ssh[1].AsString();
    // The last five characters, a space and the key's label, are the comment field of an OpenSSH
    // public key line.
    EXPECT_EQ(ssh[1].AsString().substr(ssh[1].AsString().size() - 5), " Mine");
}

// A listed certificate's path is trusted only with its root in this computer's store.
TEST_F(TavrinDispatcherTest, CertificatePathTrustFollowsTheSystemStore) {
    // The token gets the leaf and the intermediate certificate but not the root, so the path can
    // be completed only from the computer's store.
    CreateToken("a");
    const std::string fixtures = BRIDGE_FIXTURES_DIR;
    AddCertificate("a", "--cert " + Quote(fixtures + "/leaf.der"));
    AddCertificate("a", "--cert " + Quote(fixtures + "/intermediate-ca.der"));
    // OpenSSL looks for trusted roots in this directory as well as in the bundle file. Pointing it
    // at the temporary folder keeps the machine's own roots out of the result.
    setenv("SSL_CERT_DIR", temp.path().c_str(), 1);
    Init();
    ScriptValueList listing = ListCertificates(0);
    ASSERT_EQ(listing[0].AsNumber(), 0);
    std::string leaf;
    // Picks the leaf by the beginning of its label, because the order of the listing is not
    // something to rely on and the id was not chosen here.
    for (const ScriptValue& c : listing[1].AsArray())
        if (c.Get("CertificateLabel")->AsString().rfind("Leaf User", 0) == 0)
            leaf = c.Get("CertificateID")->AsString();
    ASSERT_FALSE(leaf.empty());
    // Changes the trust bundle and asks again while the module keeps running, so the second answer
    // can differ only if the store is read anew for the request.
    auto trust = [&](const std::string& bundle) {
        setenv("SSL_CERT_FILE", (fixtures + "/" + bundle).c_str(), 1);
        auto f = NewFunction();
        Call("JS_C_GetCertificateTrust", {Num(0), Str(leaf), Fn(f)});
        EXPECT_TRUE(WaitForCalls(f, 1));
        return f->calls.empty() ? ScriptValueList{} : f->calls[0];
    };
    ScriptValueList trusted = trust("root-ca.pem");
    ASSERT_EQ(trusted[0].AsNumber(), 0);
    EXPECT_EQ(trusted[1].Get("trust")->AsString(), "trusted");
    // The links run from the leaf upwards: leaf, intermediate, root. Index 2 is therefore the one
    // that is not on the token and must be marked as coming from the store.
    ASSERT_EQ(trusted[1].Get("links")->AsArray().size(), 3u);
    const ScriptValue& root = trusted[1].Get("links")->AsArray()[2];
    EXPECT_TRUE(root.Get("fromStore")->AsBool());
    EXPECT_EQ(root.Get("notAfter")->AsString().size(), 10u);
    // The same leaf with a bundle that lacks its root: the certificates have not changed, only the
    // verdict.
    EXPECT_EQ(trust("p256.pem")[1].Get("trust")->AsString(), "rootNotTrusted");
    // The environment belongs to the whole process, so these would otherwise reach the tests that
    // run after this one.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
}

}  // namespace velanto::bridge::testing
