#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "module_client.h"

namespace tavrin::test {
namespace {

CK_OBJECT_CLASS kData = CKO_DATA;
CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

CK_RV CreateData(CK_SESSION_HANDLE s, const std::string& label, bool priv, bool onToken,
                 CK_OBJECT_HANDLE* h) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &kData, sizeof kData},
                        {CKA_TOKEN, onToken ? &kTrue : &kFalse, 1},
                        {CKA_PRIVATE, priv ? &kTrue : &kFalse, 1},
                        {CKA_LABEL, (void*)label.data(), label.size()}};
    return P11().C_CreateObject(s, t, 4, h);
}

std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tmpl = {}) {
    std::vector<CK_OBJECT_HANDLE> out(64);
    CK_ULONG n = 0;
    EXPECT_EQ(P11().C_FindObjectsInit(s, tmpl.data(), tmpl.size()), CKR_OK);
    EXPECT_EQ(P11().C_FindObjects(s, out.data(), out.size(), &n), CKR_OK);
    EXPECT_EQ(P11().C_FindObjectsFinal(s), CKR_OK);
    out.resize(n);
    return out;
}

std::string Trimmed(const unsigned char* field, size_t width) {
    std::string s(reinterpret_cast<const char*>(field), width);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

using ModuleBasics = ModuleTest;

TEST_F(ModuleBasics, InitializeTakesNullOrOsLockingOnceAndTellsItsMaker) {
    EXPECT_EQ(P11().C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(P11().C_Initialize(&args), CKR_OK);
    initialized_ = true;
    EXPECT_EQ(P11().C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    Fini();
    CK_C_INITIALIZE_ARGS partial{};
    partial.LockMutex = reinterpret_cast<CK_LOCKMUTEX>(+[](void*) -> CK_RV { return CKR_OK; });
    EXPECT_EQ(P11().C_Initialize(&partial), CKR_ARGUMENTS_BAD);
    Init();

    CK_INFO info{};
    ASSERT_EQ(P11().C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(Trimmed(info.manufacturerID, 32), "Brennet");
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 40);
    EXPECT_NE(Module()->GetCardValue, nullptr);
    EXPECT_NE(Module()->SetCardValue, nullptr);
    EXPECT_EQ(P11().C_DigestKey(1, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(P11().C_WrapKey(1, nullptr, 0, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(ModuleBasics, SlotsAreTheWholeVisibleTokenFilesInNameOrder) {
    AddToken("b-token", {.label = "Bravo"});
    AddToken("a-token", {.label = "Alpha"});
    AddToken(".hidden", {.label = "Hidden"});
    AddToken(".a-token.tmp-123456", {.label = "Temp"});
    Bytes whole = EncodeToken(MakeToken({.label = "Cut"}));
    std::ofstream(PathOf("c-cut"), std::ios::binary)
        .write(reinterpret_cast<const char*>(whole.data()), whole.size() - 5);
    AddToken(".b-token.tmp-abcdef", {.label = "Killed"});
    std::filesystem::last_write_time(
        PathOf(".b-token.tmp-abcdef"),
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    Init();

    EXPECT_FALSE(std::filesystem::exists(PathOf(".b-token.tmp-abcdef"))) << "stale write left";
    EXPECT_TRUE(std::filesystem::exists(PathOf(".a-token.tmp-123456"))) << "recent write removed";
    ASSERT_EQ(Slots(), (std::vector<CK_SLOT_ID>{0, 1}));
    CK_TOKEN_INFO info{};
    ASSERT_EQ(P11().C_GetTokenInfo(0, &info), CKR_OK);
    EXPECT_EQ(Trimmed(info.label, 32), "Alpha");
    EXPECT_EQ(Trimmed(info.serialNumber, 16), "0123456789ABCDEF");
    ASSERT_EQ(P11().C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(Trimmed(info.label, 32), "Bravo");
    EXPECT_EQ(P11().C_GetTokenInfo(7, &info), CKR_SLOT_ID_INVALID);

    CK_SLOT_INFO slot{};
    ASSERT_EQ(P11().C_GetSlotInfo(1, &slot), CKR_OK);
    EXPECT_EQ(Trimmed(slot.slotDescription, 64), "Brennet Virtual Reader 1");
    EXPECT_TRUE(slot.flags & CKF_TOKEN_PRESENT);

    CK_SLOT_ID one[1];
    CK_ULONG n = 1;
    EXPECT_EQ(P11().C_GetSlotList(CK_TRUE, one, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);
}

TEST_F(ModuleBasics, TokenFlagsFollowPinState) {
    AddToken("a-plain", {.tries = 3});
    AddToken("b-pad", {.loginRequired = false, .pinpad = true});
    Token marked = MakeToken({});
    marked.user->mustChange = true;
    marked.so->mustChange = true;
    WriteToken("c-marked", marked);
    AddToken("d-once", {.tries = 1});
    Init();

    EXPECT_EQ(Flags(1) & (CKF_LOGIN_REQUIRED | CKF_PROTECTED_AUTHENTICATION_PATH),
              CKF_PROTECTED_AUTHENTICATION_PATH);
    EXPECT_TRUE(Flags(2) & CKF_USER_PIN_TO_BE_CHANGED);
    EXPECT_TRUE(Flags(2) & CKF_SO_PIN_TO_BE_CHANGED);

    const CK_FLAGS userBits = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    CK_SESSION_HANDLE s = Open(0);
    CK_FLAGS f = Flags(0);
    EXPECT_EQ(f & (CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED),
              CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED);
    EXPECT_EQ(f & userBits, 0u);
    const CK_FLAGS expected[] = {CKF_USER_PIN_COUNT_LOW,
                                 CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY,
                                 CKF_USER_PIN_LOCKED};
    for (CK_FLAGS want : expected) {
        EXPECT_EQ(Login(s, CKU_USER, "0000"), CKR_PIN_INCORRECT);
        EXPECT_EQ(Flags(0) & userBits, want);
    }
    EXPECT_EQ(Login(s, CKU_SO, "0000"), CKR_PIN_INCORRECT);
    EXPECT_TRUE(Flags(0) & CKF_SO_PIN_COUNT_LOW);
    EXPECT_EQ(Flags(3) & userBits, CKF_USER_PIN_FINAL_TRY) << "a single try is the final one";
}

TEST_F(ModuleBasics, WrongPinsCountDownLockAndTheAdministratorUnblocks) {
    AddToken("t", {.tries = 3});
    Init();
    CK_SESSION_HANDLE s = Open(0);
    for (unsigned long left : {2, 1, 0}) {
        EXPECT_EQ(Login(s, CKU_USER, "9999"), CKR_PIN_INCORRECT);
        EXPECT_EQ(CardValue(0, CV_USER_PIN_TRIES), left);
    }
    EXPECT_EQ(Login(s, CKU_USER, "1234"), CKR_PIN_LOCKED);
    EXPECT_EQ(SetPin(s, "1234", "5678"), CKR_PIN_LOCKED);

    EXPECT_EQ(Login(s, CKU_SO, "11111111"), CKR_PIN_INCORRECT);
    EXPECT_EQ(CardValue(0, CV_ADMIN_PIN_TRIES), 2u);
    EXPECT_EQ(InitPin(s, "2468"), CKR_USER_NOT_LOGGED_IN);
    CK_SESSION_HANDLE ro = Open(0, false);
    EXPECT_EQ(InitPin(ro, "2468"), CKR_USER_NOT_LOGGED_IN) << "a read-only session is no SO one";
    ASSERT_EQ(P11().C_CloseSession(ro), CKR_OK);
    ASSERT_EQ(Login(s, CKU_SO, "87654321"), CKR_OK);
    EXPECT_EQ(CardValue(0, CV_ADMIN_PIN_TRIES), 3u);
    CK_SESSION_INFO si{};
    ASSERT_EQ(P11().C_GetSessionInfo(s, &si), CKR_OK);
    EXPECT_EQ(si.state, CKS_RW_SO_FUNCTIONS);
    ASSERT_EQ(InitPin(s, "2468"), CKR_OK);
    EXPECT_EQ(CardValue(0, CV_USER_PIN_TRIES), 3u);
    EXPECT_EQ(Flags(0) & CKF_USER_PIN_LOCKED, 0u);
    ASSERT_EQ(P11().C_Logout(s), CKR_OK);
    EXPECT_EQ(Login(s, CKU_USER, "2468"), CKR_OK);
}

TEST_F(ModuleBasics, LoginIsSharedBySessionsAndGuardsPrivateObjects) {
    AddToken("t");
    Init();
    CK_SESSION_HANDLE a = Open(0), b = Open(0);
    CK_SESSION_HANDLE ro = Open(0, false);
    CK_OBJECT_HANDLE pub, priv;
    EXPECT_EQ(CreateData(a, "secret", true, true, &priv), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(CreateData(a, "open", false, true, &pub), CKR_OK);
    EXPECT_EQ(Login(a, CKU_SO, "87654321"), CKR_SESSION_READ_ONLY_EXISTS);
    ASSERT_EQ(Login(a, CKU_USER, "1234"), CKR_OK);
    EXPECT_EQ(Login(b, CKU_USER, "1234"), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(Login(b, CKU_SO, "87654321"), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    ASSERT_EQ(CreateData(a, "secret", true, true, &priv), CKR_OK);

    CK_SESSION_INFO si{};
    ASSERT_EQ(P11().C_GetSessionInfo(ro, &si), CKR_OK);
    EXPECT_EQ(si.state, CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(Find(b).size(), 2u);
    CK_OBJECT_HANDLE privSession, pubSession;
    ASSERT_EQ(CreateData(ro, "secret for now", true, false, &privSession), CKR_OK);
    ASSERT_EQ(CreateData(ro, "open for now", false, false, &pubSession), CKR_OK);

    ASSERT_EQ(P11().C_Logout(b), CKR_OK);
    EXPECT_EQ(P11().C_Logout(a), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Find(a), (std::vector<CK_OBJECT_HANDLE>{pub, pubSession}));
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
    EXPECT_EQ(P11().C_GetAttributeValue(a, priv, &label, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(P11().C_DestroyObject(a, priv), CKR_OBJECT_HANDLE_INVALID);

    ASSERT_EQ(Login(a, CKU_USER, "1234"), CKR_OK);
    EXPECT_EQ(Find(a), (std::vector<CK_OBJECT_HANDLE>{pub, priv, pubSession}))
        << "the logout destroyed the private session object";
    EXPECT_EQ(P11().C_GetAttributeValue(a, privSession, &label, 1), CKR_OBJECT_HANDLE_INVALID);
    for (CK_SESSION_HANDLE h : {a, b, ro}) ASSERT_EQ(P11().C_CloseSession(h), CKR_OK);
    CK_SESSION_HANDLE c = Open(0);
    ASSERT_EQ(P11().C_GetSessionInfo(c, &si), CKR_OK);
    EXPECT_EQ(si.state, CKS_RW_PUBLIC_SESSION) << "closing the last session ends the login";
    EXPECT_EQ(P11().C_GetSessionInfo(a, &si), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(ModuleBasics, AttributeReadsFollowTheStandard) {
    AddToken("t");
    Init();
    CK_SESSION_HANDLE s = Open(0);
    ASSERT_EQ(Login(s, CKU_USER, "1234"), CKR_OK);
    CK_OBJECT_HANDLE h;
    ASSERT_EQ(CreateData(s, "twelve chars", false, true, &h), CKR_OK);

    CK_ATTRIBUTE q{CKA_LABEL, nullptr, 0};
    ASSERT_EQ(P11().C_GetAttributeValue(s, h, &q, 1), CKR_OK);
    EXPECT_EQ(q.ulValueLen, 12u);
    char small[4];
    q = {CKA_LABEL, small, sizeof small};
    EXPECT_EQ(P11().C_GetAttributeValue(s, h, &q, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(q.ulValueLen, CK_UNAVAILABLE_INFORMATION);

    char label[32];
    CK_OBJECT_CLASS cls = 0;
    CK_BYTE modulus[8];
    CK_ATTRIBUTE many[] = {{CKA_LABEL, label, sizeof label},
                           {CKA_MODULUS, modulus, sizeof modulus},
                           {CKA_CLASS, &cls, sizeof cls}};
    EXPECT_EQ(P11().C_GetAttributeValue(s, h, many, 3), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(std::string(label, many[0].ulValueLen), "twelve chars");
    EXPECT_EQ(many[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(cls, CKO_DATA);

    CK_OBJECT_CLASS pk = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BYTE n[] = {0xC1, 0x02, 0x03}, d[] = {0x05, 0x06};
    CK_ATTRIBUTE key[] = {{CKA_CLASS, &pk, sizeof pk},
                          {CKA_KEY_TYPE, &rsa, sizeof rsa},
                          {CKA_TOKEN, &kTrue, 1},
                          {CKA_MODULUS, n, sizeof n},
                          {CKA_PRIVATE_EXPONENT, d, sizeof d}};
    CK_OBJECT_HANDLE kh;
    ASSERT_EQ(P11().C_CreateObject(s, key, 5, &kh), CKR_OK);
    CK_ATTRIBUTE secret[] = {{CKA_PRIVATE_EXPONENT, nullptr, 0}, {CKA_MODULUS, nullptr, 0}};
    EXPECT_EQ(P11().C_GetAttributeValue(s, kh, secret, 2), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(secret[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(secret[1].ulValueLen, sizeof n);
    CK_BBOOL isPrivate = CK_FALSE;
    CK_ATTRIBUTE privAttr{CKA_PRIVATE, &isPrivate, 1};
    ASSERT_EQ(P11().C_GetAttributeValue(s, kh, &privAttr, 1), CKR_OK);
    EXPECT_EQ(isPrivate, CK_TRUE) << "private keys default to private";
}

TEST_F(ModuleBasics, ObjectsAreCreatedFoundAndDestroyedByTemplate) {
    AddToken("t");
    Init();
    CK_SESSION_HANDLE ro = Open(0, false), s = Open(0);
    CK_OBJECT_HANDLE h1, h2, hs;
    EXPECT_EQ(CreateData(ro, "x", false, true, &h1), CKR_SESSION_READ_ONLY);
    CK_ATTRIBUTE noClass[] = {{CKA_TOKEN, &kTrue, 1}};
    EXPECT_EQ(P11().C_CreateObject(s, noClass, 1, &h1), CKR_TEMPLATE_INCOMPLETE);
    CK_ULONG wrongSize = 0;
    CK_ATTRIBUTE badBool[] = {{CKA_CLASS, &kData, sizeof kData}, {CKA_TOKEN, &wrongSize, 8}};
    EXPECT_EQ(P11().C_CreateObject(s, badBool, 2, &h1), CKR_ATTRIBUTE_VALUE_INVALID);
    CK_OBJECT_CLASS cert = CKO_CERTIFICATE;
    CK_ATTRIBUTE noType[] = {{CKA_CLASS, &cert, sizeof cert}, {CKA_TOKEN, &kTrue, 1}};
    EXPECT_EQ(P11().C_CreateObject(s, noType, 2, &h1), CKR_TEMPLATE_INCOMPLETE);

    ASSERT_EQ(CreateData(s, "one", false, true, &h1), CKR_OK);
    ASSERT_EQ(CreateData(s, "two", false, true, &h2), CKR_OK);
    ASSERT_EQ(CreateData(ro, "session", false, false, &hs), CKR_OK);
    std::string two = "two";
    EXPECT_EQ(Find(ro, {{CKA_LABEL, two.data(), two.size()}}), std::vector<CK_OBJECT_HANDLE>{h2});
    EXPECT_EQ(Find(ro, {{CKA_TOKEN, &kFalse, 1}}), std::vector<CK_OBJECT_HANDLE>{hs});
    EXPECT_EQ(Find(ro, {{CKA_CLASS, &kData, sizeof kData}}).size(), 3u);

    ASSERT_EQ(P11().C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    EXPECT_EQ(P11().C_FindObjectsInit(s, nullptr, 0), CKR_OPERATION_ACTIVE);
    CK_OBJECT_HANDLE got[2];
    CK_ULONG n = 0;
    ASSERT_EQ(P11().C_FindObjects(s, got, 2, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    ASSERT_EQ(P11().C_FindObjects(s, got, 2, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(P11().C_FindObjectsFinal(s), CKR_OK);
    EXPECT_EQ(P11().C_FindObjects(s, got, 2, &n), CKR_OPERATION_NOT_INITIALIZED);

    EXPECT_EQ(P11().C_DestroyObject(ro, h1), CKR_SESSION_READ_ONLY);
    ASSERT_EQ(P11().C_DestroyObject(s, h1), CKR_OK);
    EXPECT_EQ(P11().C_DestroyObject(s, h1), CKR_OBJECT_HANDLE_INVALID);
    std::string renamed = "renamed";
    CK_ATTRIBUTE relabel{CKA_LABEL, renamed.data(), renamed.size()};
    ASSERT_EQ(P11().C_SetAttributeValue(s, h2, &relabel, 1), CKR_OK);
    CK_ATTRIBUTE reclass{CKA_CLASS, &cert, sizeof cert};
    EXPECT_EQ(P11().C_SetAttributeValue(s, h2, &reclass, 1), CKR_ATTRIBUTE_READ_ONLY);

    ASSERT_EQ(P11().C_CloseSession(ro), CKR_OK);  // takes its session object along
    EXPECT_EQ(Find(s), std::vector<CK_OBJECT_HANDLE>{h2});
    Token onFile;
    std::string error;
    ASSERT_TRUE(ReadTokenFile(PathOf("t"), onFile, error)) << error;
    ASSERT_EQ(onFile.objects.size(), 1u);
    EXPECT_EQ(onFile.objects[0].attributes.at(CKA_LABEL), Bytes(renamed.begin(), renamed.end()));
}

TEST_F(ModuleBasics, SignPinIsTheTargetWhileSelected) {
    AddToken("a-sign", {.signPin = "5555"});
    AddToken("b-plain", {.soPin = ""});
    Init();
    EXPECT_EQ(CardValue(0, CV_SIGN_PIN) & 1, 1u);
    EXPECT_EQ(CardValue(0, CV_SIGN_PIN_MUST_CHANGE), 0u);
    CK_SESSION_HANDLE s = Open(0);

    ASSERT_EQ(SetCardValue(0, CV_SIGN_PIN, 1), CKR_OK);
    EXPECT_EQ(Login(s, CKU_USER, "1234"), CKR_PIN_INCORRECT);
    EXPECT_EQ(CardValue(0, CV_SIGN_PIN_TRIES), 2u);
    EXPECT_EQ(CardValue(0, CV_USER_PIN_TRIES), 3u);
    EXPECT_EQ(CardValue(0, CV_SIGN_PIN), 1u) << "a failure ends the selection";
    EXPECT_EQ(Login(s, CKU_USER, "1234"), CKR_OK);
    ASSERT_EQ(P11().C_Logout(s), CKR_OK);
    ASSERT_EQ(SetCardValue(0, CV_SIGN_PIN, 1), CKR_OK);
    EXPECT_EQ(CardValue(0, CV_SIGN_PIN), 3u);
    ASSERT_EQ(SetPin(s, "5555", "6666"), CKR_OK);
    EXPECT_EQ(CardValue(0, CV_SIGN_PIN_TRIES), 3u);
    ASSERT_EQ(Login(s, CKU_USER, "6666"), CKR_OK);
    ASSERT_EQ(P11().C_Logout(s), CKR_OK);

    ASSERT_EQ(SetCardValue(0, CV_SIGN_PIN, 0), CKR_OK);
    ASSERT_EQ(Login(s, CKU_USER, "1234"), CKR_OK) << "the user PIN is untouched";
    ASSERT_EQ(P11().C_Logout(s), CKR_OK);

    // Unblock with a forced change, as the administrator does it for the sign PIN.
    EXPECT_EQ(SetCardValue(0, CV_FORCE_PIN_CHANGE, 1), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(s, CKU_SO, "87654321"), CKR_OK);
    ASSERT_EQ(SetCardValue(0, CV_SIGN_PIN, 1), CKR_OK);
    ASSERT_EQ(InitPin(s, "7777"), CKR_OK);
    ASSERT_EQ(SetCardValue(0, CV_FORCE_PIN_CHANGE, 1), CKR_OK);
    ASSERT_EQ(SetCardValue(0, CV_SIGN_PIN, 0), CKR_OK);
    EXPECT_EQ(CardValue(0, CV_SIGN_PIN_MUST_CHANGE), 1u);
    EXPECT_EQ(Flags(0) & CKF_USER_PIN_TO_BE_CHANGED, 0u);
    ASSERT_EQ(SetCardValue(0, CV_FORCE_PIN_CHANGE, 1), CKR_OK);
    EXPECT_TRUE(Flags(0) & CKF_USER_PIN_TO_BE_CHANGED);

    CK_RV rv;
    EXPECT_EQ(CardValue(1, CV_SIGN_PIN), 0u);
    EXPECT_EQ(SetCardValue(1, CV_SIGN_PIN, 1), CKR_ATTRIBUTE_VALUE_INVALID);
    for (CK_ULONG type : {CV_SIGN_PIN_TRIES, CV_SIGN_PIN_MUST_CHANGE, CV_ADMIN_PIN_TRIES,
                          CV_SIGN_PIN_POLICY, CV_ADMIN_PIN_POLICY, CV_USER_PIN_POLICY, 99UL}) {
        CardValue(1, type, &rv);
        EXPECT_NE(rv, CKR_OK) << "type " << type;
    }
}

TEST_F(ModuleBasics, CardValuesHaveTheirSizes) {
    AddToken("t", {.pinpad = true, .bio = true});
    Init();
    unsigned char caps[12];
    CK_ULONG len = 0;
    ASSERT_EQ(Module()->GetCardValue(0, CV_PIN_CAPABILITIES, &len, nullptr), CKR_OK);
    EXPECT_EQ(len, 12u);
    len = 8;
    EXPECT_EQ(Module()->GetCardValue(0, CV_PIN_CAPABILITIES, &len, caps), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 12u);
    ASSERT_EQ(Module()->GetCardValue(0, CV_PIN_CAPABILITIES, &len, caps), CKR_OK);
    EXPECT_EQ(caps[0], 1);
    EXPECT_EQ(caps[7] & 1, 1);
    EXPECT_EQ(caps[11] & 1, 1);
    unsigned char bio = 0;
    len = 1;
    ASSERT_EQ(Module()->GetCardValue(0, CV_BIO_PRESENT, &len, &bio), CKR_OK);
    EXPECT_EQ(bio, 1);
    EXPECT_EQ(CardValue(0, CV_LAST_POLICY_ERROR), 0u);
    EXPECT_EQ(Module()->GetCardValue(5, CV_USER_PIN_TRIES, &len, &bio), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(SetCardValue(0, CV_USER_PIN_TRIES, 9), CKR_ATTRIBUTE_READ_ONLY);

    // The PIN pad types what the reader is told.
    CK_SESSION_HANDLE s = Open(0);
    unsetenv("TAVRIN_PINPAD_PIN");
    EXPECT_EQ(P11().C_Login(s, CKU_USER, nullptr, 0), CKR_FUNCTION_CANCELED);
    setenv("TAVRIN_PINPAD_PIN", "1234", 1);
    EXPECT_EQ(P11().C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
    unsetenv("TAVRIN_PINPAD_PIN");
}

TEST_F(ModuleBasics, PinsAreStoredHashedAndHistoryRefusesReuse) {
    PolicyRecord history{};
    history[0] = 1;
    for (int i : {8, 9, 13, 14}) history[i] = 0xFF;
    history[11] = 3;
    AddToken("t", {.userPin = "first-pin", .userPolicy = history});
    Init();
    CK_SESSION_HANDLE s = Open(0);
    ASSERT_EQ(SetPin(s, "first-pin", "second-pin"), CKR_OK);
    ASSERT_EQ(SetPin(s, "second-pin", "third-pin"), CKR_OK);
    EXPECT_EQ(SetPin(s, "third-pin", "first-pin"), CKR_PIN_INVALID);
    EXPECT_EQ(CardValue(0, CV_LAST_POLICY_ERROR), TAVRIN_POLICY_IN_HISTORY);
    EXPECT_EQ(SetPin(s, "third-pin", "third-pin"), CKR_PIN_INVALID);
    ASSERT_EQ(SetPin(s, "third-pin", "fourth-pin"), CKR_OK);
    EXPECT_EQ(CardValue(0, CV_LAST_POLICY_ERROR), 0u);
    ASSERT_EQ(SetPin(s, "fourth-pin", "first-pin"), CKR_OK) << "three back has left the history";

    std::ifstream in(PathOf("t"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* pin : {"first-pin", "second-pin", "third-pin", "fourth-pin", "87654321"})
        EXPECT_EQ(bytes.find(pin), std::string::npos) << pin << " stored in the clear";
}

TEST_F(ModuleBasics, ChangesSurviveFinalizeAndOtherProcesses) {
    AddToken("t");
    Init();
    CK_SESSION_HANDLE s = Open(0);
    ASSERT_EQ(SetPin(s, "1234", "4321"), CKR_OK);
    ASSERT_EQ(Login(s, CKU_USER, "4321"), CKR_OK);
    CK_OBJECT_HANDLE h;
    ASSERT_EQ(CreateData(s, "kept", true, true, &h), CKR_OK);
    Fini();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A second application: one wrong PIN and one more object.
        int code = 0;
        CK_SESSION_HANDLE cs = 0;
        if (P11().C_Initialize(nullptr) != CKR_OK) code = 10;
        if (!code && P11().C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                         &cs) != CKR_OK)
            code = 11;
        if (!code && Login(cs, CKU_USER, "0000") != CKR_PIN_INCORRECT) code = 12;
        CK_OBJECT_HANDLE oh;
        if (!code && CreateData(cs, "from child", false, true, &oh) != CKR_OK) code = 13;
        P11().C_Finalize(nullptr);
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    Init();
    EXPECT_EQ(CardValue(0, CV_USER_PIN_TRIES), 2u);
    s = Open(0);
    EXPECT_EQ(Find(s).size(), 1u) << "the private object stays hidden before login";
    ASSERT_EQ(Login(s, CKU_USER, "4321"), CKR_OK);
    EXPECT_EQ(Find(s).size(), 2u);
    EXPECT_EQ(CardValue(0, CV_USER_PIN_TRIES), 3u);
}

TEST_F(ModuleBasics, RemovedTokenEndsItsSessionsAndReturnsToItsSlot) {
    AddToken("a");
    AddToken("b");
    Init();
    CK_SESSION_HANDLE s = Open(1);
    ASSERT_EQ(Login(s, CKU_USER, "1234"), CKR_OK);
    ASSERT_EQ(unlink(PathOf("b").c_str()), 0);
    CK_SESSION_INFO si{};
    EXPECT_EQ(P11().C_GetSessionInfo(s, &si), CKR_DEVICE_REMOVED);
    EXPECT_EQ(Slots(), std::vector<CK_SLOT_ID>{0});
    EXPECT_EQ(Slots(false), (std::vector<CK_SLOT_ID>{0, 1}));
    CK_TOKEN_INFO ti{};
    EXPECT_EQ(P11().C_GetTokenInfo(1, &ti), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(P11().C_CloseSession(s), CKR_OK);
    EXPECT_EQ(P11().C_GetSessionInfo(s, &si), CKR_SESSION_HANDLE_INVALID);

    AddToken("b", {.label = "Back"});
    AddToken("c");
    EXPECT_EQ(Slots(), (std::vector<CK_SLOT_ID>{0, 1, 2}));
    ASSERT_EQ(P11().C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(Trimmed(ti.label, 32), "Back");
    s = Open(1);
    ASSERT_EQ(P11().C_GetSessionInfo(s, &si), CKR_OK);
    EXPECT_EQ(si.state, CKS_RW_PUBLIC_SESSION);
}

TEST_F(ModuleBasics, DelayAppliesToCallsThatReachTheCard) {
    AddToken("t");
    setenv("TAVRIN_DELAY_MS", "60", 1);
    Init();
    unsetenv("TAVRIN_DELAY_MS");
    auto timed = [](auto&& call) {
        auto start = std::chrono::steady_clock::now();
        call();
        return std::chrono::steady_clock::now() - start;
    };
    CK_TOKEN_INFO ti{};
    EXPECT_GE(timed([&] { P11().C_GetTokenInfo(0, &ti); }), std::chrono::milliseconds(60));
    EXPECT_GE(timed([&] { CardValue(0, CV_USER_PIN_TRIES); }), std::chrono::milliseconds(60));
    CK_INFO info{};
    EXPECT_LT(timed([&] { P11().C_GetInfo(&info); }), std::chrono::milliseconds(60));
}

}  // namespace
}  // namespace tavrin::test
