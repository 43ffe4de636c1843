// Login, logout, PIN change and unblock: the exact calls the layer makes and
// the answers it builds from them, against the recording fake module.
#include "layer_test_support.h"

using namespace cardtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Drives the layer's login, logout, PIN change and unblock calls against the fake module and
// compares the recorded call strings and return codes. The fixture gives two slots their flags and
// try counters before it loads the layer. callsSince() drains the record, so the next check sees
// what came after it. Many checks go by position in the record, so an added, dropped or reordered
// module call shows up as a failure. Tests that start from a login clear its calls before the step
// they look at.
constexpr CK_SLOT_ID kSlot = 5;
// Beyond 32 bits: the session table takes any slot identifier.
constexpr CK_SLOT_ID kHighSlot = 0x100000005ULL;
constexpr CK_FLAGS kTokenFlags = CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED;

// "h=<n>" of a recorded call.
std::string sessionIn(const std::string& call) {
    // The text runs from "h=" to the next space, or to the end when no space follows: "C_SetPIN
    // h=3 old=4 new=6" and "C_Logout h=3" both give "h=3". A call without "h=" makes substr throw,
    // so pass no C_OpenSession line here.
    const auto start = call.find("h=");
    return call.substr(start, call.find(' ', start) - start);
}

class PinOperationsTest : public FakeModuleTest {
  protected:
    void SetUp() override {
        FakeModuleTest::SetUp();
        fake.addSlot(kSlot, "Reader", "Token", "1", kTokenFlags, 1, 0, 1);
        fake.addSlot(kHighSlot, "Reader", "Token", "2", kTokenFlags, 1, 0, 1);
        // The two counters differ, so a test that gets 2 or 9 back knows which of them the layer
        // read.
        fake.setValue64(kSlot, CV_USER_PIN_TRIES, 2);
        fake.setValue64(kSlot, CV_ADMIN_PIN_TRIES, 9);
        load();
    }
    // Reading the record also empties it; keep the result if it is needed twice.
    std::vector<std::string> callsSince() {
        auto c = fake.calls();
        fake.clearCalls();
        return c;
    }
};

// triesRead is the card value type expected in the record, and it also labels the case in a
// failure message.
struct WrongPinCase {
    CK_USER_TYPE type;
    const char* triesRead;
    uint64_t tries;
};

TEST_F(PinOperationsTest, WrongPinReportsTheTriesOfItsUserType) {
    bool first = true;
    for (const WrongPinCase& c :
         {WrongPinCase{CKU_USER, "type=14", 2}, WrongPinCase{CKU_SO, "type=15", 9}}) {
        SCOPED_TRACE(c.triesRead);
        fake.setAnswer("C_Login", CKR_PIN_INCORRECT);
        // 77 matches neither counter, so an answer of 2 or 9 must have been written by the call.
        uint64_t tries = 77;
        EXPECT_EQ(zemlor_login(kSlot, "9999", c.type, &tries), CKR_PIN_INCORRECT);
        EXPECT_EQ(tries, c.tries);
        auto calls = callsSince();
        // A second login replaces the session the first one kept, and closes it.
        if (!first) {
            // On the second pass the record is open, close, logout, login, read. Taking out index
            // 1 leaves the same four calls as on the first pass, so the checks below serve both.
            // The old session is closed only after the new one has been opened.
            ASSERT_GE(calls.size(), 2u);
            EXPECT_EQ(calls[1].find("C_CloseSession h="), 0u);
            calls.erase(calls.begin() + 1);
        }
        first = false;
        ASSERT_EQ(calls.size(), 4u);
        // Flags 6 is CKF_SERIAL_SESSION (4) plus CKF_RW_SESSION (2); C_SetPIN and C_InitPIN need a
        // read/write session.
        EXPECT_EQ(calls[0], "C_OpenSession slot=5 flags=6");
        // Login state belongs to the token and not to one session, so the layer logs out first;
        // otherwise C_Login could fail because somebody is still logged in.
        EXPECT_EQ(calls[1].substr(0, 8), "C_Logout");
        EXPECT_EQ(calls[2].find("C_Login"), 0u);
        EXPECT_NE(calls[2].find("type=" + std::to_string(c.type) + " len=4"), std::string::npos);
        EXPECT_EQ(calls[3], std::string("GetCardValue slot=5 ") + c.triesRead + " len=8");
    }
}

TEST_F(PinOperationsTest, BlockedPinAnswersItsCodeWithoutReadingTries) {
    fake.setAnswer("C_Login", CKR_PIN_LOCKED);
    uint64_t tries = 77;
    EXPECT_EQ(zemlor_login(kSlot, "1234", CKU_USER, &tries), CKR_PIN_LOCKED);
    // A locked PIN leaves the caller's variable alone, so callers must go by the return code and
    // not by the count.
    EXPECT_EQ(tries, 77u);
    for (const std::string& call : fake.calls())
        EXPECT_EQ(call.find("GetCardValue"), std::string::npos);
}

TEST_F(PinOperationsTest, LogoutClosesOnlyAKeptSession) {
    // With no session kept, logout still answers CKR_OK. It asks for the session's information and
    // stops there, with no C_Logout and no C_CloseSession.
    EXPECT_EQ(zemlor_logout(kSlot), CKR_OK);
    auto calls = callsSince();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].find("C_GetSessionInfo"), 0u);

    uint64_t tries = 0;
    ASSERT_EQ(zemlor_login(kSlot, "1234", CKU_USER, &tries), CKR_OK);
    ASSERT_EQ(zemlor_login(kHighSlot, "1234", CKU_USER, &tries), CKR_OK);
    auto logins = callsSince();
    // Each of these logins records open, logout and login, so index 1 is the first slot's C_Logout
    // and index 4 the second's. The open calls at 0 and 3 carry no handle.
    const std::string lowSession = sessionIn(logins[1]);
    const std::string highSession = sessionIn(logins[4]);
    // The low 32 bits of kHighSlot are 5, the same as kSlot. A table keyed by a shortened
    // identifier would mix up the two slots, and the checks below need different handles to notice
    // it.
    ASSERT_NE(lowSession, highSession);

    EXPECT_EQ(zemlor_logout(kHighSlot), CKR_OK);
    EXPECT_THAT(callsSince(),
                ElementsAre("C_GetSessionInfo " + highSession, "C_Logout " + highSession,
                            "C_CloseSession " + highSession));
    // The other slot's session is still kept.
    EXPECT_EQ(zemlor_logout(kSlot), CKR_OK);
    EXPECT_THAT(callsSince(),
                ElementsAre("C_GetSessionInfo " + lowSession, "C_Logout " + lowSession,
                            "C_CloseSession " + lowSession));
}

TEST_F(PinOperationsTest, UserPinChangeWithoutLoginUsesItsOwnSession) {
    uint64_t tries = 5;
    EXPECT_EQ(zemlor_change_pin(kSlot, "1234", "567890", CKU_USER, &tries, 0, 0), CKR_OK);
    // Success sets the count to 0 instead of leaving the caller's 5.
    EXPECT_EQ(tries, 0u);
    auto calls = callsSince();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "C_OpenSession slot=5 flags=6");
    const std::string session = sessionIn(calls[1]);
    EXPECT_EQ(calls[1], "C_SetPIN " + session + " old=4 new=6");
    // The session opened for the change is closed at once, since no login is there to keep it for.
    EXPECT_EQ(calls[2], "C_CloseSession " + session);
    // The entry is empty again: the next change opens a session of its own.
    EXPECT_EQ(zemlor_change_pin(kSlot, "567890", "1234", CKU_USER, &tries, 0, 0), CKR_OK);
    EXPECT_EQ(callsSince().front(), "C_OpenSession slot=5 flags=6");
}

TEST_F(PinOperationsTest, PinChangeAfterLoginKeepsTheLoginSession) {
    uint64_t tries = 0;
    ASSERT_EQ(zemlor_login(kSlot, "1234", CKU_USER, &tries), CKR_OK);
    fake.clearCalls();
    EXPECT_EQ(zemlor_change_pin(kSlot, "1234", "5678", CKU_USER, &tries, 0, 0), CKR_OK);
    auto calls = callsSince();
    // Just two calls: the kept session is looked up and used. An open or close here would mean the
    // login had been dropped or bypassed.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].find("C_GetSessionInfo"), 0u);
    EXPECT_EQ(calls[1].find("C_SetPIN"), 0u);
}

// One change request and the login it meets. loginType counts only when loggedIn is true, and sign
// is handed to the layer as its last argument.
struct RoleCase {
    const char* name;
    bool loggedIn;
    CK_USER_TYPE loginType;
    CK_USER_TYPE changeType;
    uint8_t sign;
    CK_RV expected;
};

// The module changes the PIN of whoever is logged in: a change naming another PIN never reaches it.
TEST_F(PinOperationsTest, PinChangeNamingAnotherRoleThanTheLoginIsRefusedUntried) {
    // The sign PIN goes with the user's login, so with sign set to 1 an administrator login is
    // refused even if changeType is CKU_SO. With nobody logged in C_SetPIN works on the user PIN,
    // which is why the user change passes in that state and the administrator change does not.
    const RoleCase cases[] = {
        {"admin PIN, nobody logged in", false, CKU_USER, CKU_SO, 0, CKR_USER_NOT_LOGGED_IN},
        {"admin PIN, user logged in", true, CKU_USER, CKU_SO, 0, CKR_USER_NOT_LOGGED_IN},
        {"user PIN, admin logged in", true, CKU_SO, CKU_USER, 0,
         CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
        {"sign PIN, admin logged in", true, CKU_SO, CKU_USER, 1,
         CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
        {"sign PIN with admin tries, admin logged in", true, CKU_SO, CKU_SO, 1,
         CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
        {"admin PIN, admin logged in", true, CKU_SO, CKU_SO, 0, CKR_OK},
        {"user PIN, user logged in", true, CKU_USER, CKU_USER, 0, CKR_OK},
        {"user PIN, nobody logged in", false, CKU_USER, CKU_USER, 0, CKR_OK},
    };
    for (const RoleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the session of the previous case, so that loggedIn alone decides the state this
        // one starts in.
        zemlor_logout(kSlot);
        uint64_t tries = 7;
        if (c.loggedIn) {
            ASSERT_EQ(zemlor_login(kSlot, "1234", c.loginType, &tries), CKR_OK);
        }
        // Keeps the calls of the login out of the checks below.
        fake.clearCalls();
        EXPECT_EQ(zemlor_change_pin(kSlot, "1234", "5678", c.changeType, &tries, 0, c.sign),
                  c.expected);
        EXPECT_EQ(tries, 0u);
        bool setPinCalled = false;
        for (const std::string& call : callsSince()) {
            setPinCalled = setPinCalled || call.find("C_SetPIN") == 0;
            // A refused request must leave the card values alone too: no sign PIN selection is
            // written and no tries are read.
            if (c.expected != CKR_OK) {
                EXPECT_EQ(call.find("GetCardValue"), std::string::npos) << call;
                EXPECT_EQ(call.find("SetCardValue"), std::string::npos) << call;
            }
        }
        EXPECT_EQ(setPinCalled, c.expected == CKR_OK);
    }
}

// What the module answers to C_SetPIN, what the card gives as policy reason, and what the layer
// should make of both. triesRead and ownSessionClosed describe the calls that follow the reason.
struct RefusalCase {
    const char* name;
    CK_RV setPinAnswer;
    bool reasonReadable;
    uint64_t reason;
    CK_RV expected;
    bool triesRead;
    bool ownSessionClosed;
};

TEST_F(PinOperationsTest, RefusedNewPinAnswersPolicyReasonOrTries) {
    // A reason is reported with bit 31 set, so 5 becomes 0x80000005 and takes the place of the
    // module's code, even of CKR_PIN_INCORRECT. 0x80000000 has nothing below bit 31 and counts as
    // no reason, so the module's own code stands. The tries are read only when the final answer is
    // CKR_PIN_INCORRECT.
    const RefusalCase cases[] = {
        {"policy reason 5", CKR_PIN_INVALID, true, 5, 0x80000005, false, false},
        {"reason beside a wrong PIN", CKR_PIN_INCORRECT, true, 5, 0x80000005, false, false},
        {"bit 31 alone is no reason", CKR_PIN_INCORRECT, true, 0x80000000, CKR_PIN_INCORRECT, true,
         true},
        {"unreadable reason", CKR_PIN_INCORRECT, false, 5, CKR_PIN_INCORRECT, true, true},
        {"other error", CKR_PIN_LEN_RANGE, true, 0, CKR_PIN_LEN_RANGE, false, false},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        zemlor_logout(kSlot);
        fake.setAnswer("C_SetPIN", c.setPinAnswer);
        if (c.reasonReadable) fake.setValue64(kSlot, CV_LAST_POLICY_ERROR, c.reason);
        // Set in every case, because the failure of the unreadable one would otherwise carry over
        // to the next.
        fake.setAnswer("GetCardValue:44", c.reasonReadable ? CKR_OK : CKR_FUNCTION_FAILED);
        fake.clearCalls();
        uint64_t tries = 77;
        EXPECT_EQ(zemlor_change_pin(kSlot, "1234", "1111", CKU_USER, &tries, 0, 0), c.expected);
        // 2 is the user's counter from SetUp. In the other cases the 77 is replaced by 0, so no
        // stale count gets out.
        EXPECT_EQ(tries, c.triesRead ? 2u : 0u);
        auto calls = callsSince();
        // Index 2 follows the open and C_SetPIN: the reason is read first, and the tries, where
        // wanted, come straight after at index 3.
        EXPECT_EQ(calls[2], "GetCardValue slot=5 type=44 len=8");
        bool closed = calls.back().find("C_CloseSession") == 0;
        EXPECT_EQ(closed, c.ownSessionClosed);
        if (c.triesRead) {
            EXPECT_EQ(calls[3], "GetCardValue slot=5 type=14 len=8");
        }
    }
}

TEST_F(PinOperationsTest, NullPinAnswersNullArgumentAndClearsTries) {
    uint64_t tries = 3;
    EXPECT_EQ(zemlor_change_pin(kSlot, nullptr, "1", CKU_USER, &tries, 0, 0),
              CKR_VENDOR_NULL_ARGUMENT);
    EXPECT_EQ(tries, 0u);
    EXPECT_EQ(zemlor_change_pin(kSlot, "1", nullptr, CKU_USER, &tries, 0, 0),
              CKR_VENDOR_NULL_ARGUMENT);
    // Both null checks come before any module call, so no session is opened for a request that
    // cannot succeed.
    EXPECT_THAT(fake.calls(), IsEmpty());
}

TEST_F(PinOperationsTest, SignPinChangeSelectsAndWithdrawsTheSignPin) {
    uint64_t tries = 0;
    ASSERT_EQ(zemlor_login(kSlot, "1234", CKU_USER, &tries), CKR_OK);
    fake.clearCalls();
    EXPECT_EQ(zemlor_change_pin(kSlot, "111111", "222222", CKU_USER, &tries, 0, 1), CKR_OK);
    auto calls = callsSince();
    ASSERT_EQ(calls.size(), 4u);
    // The login is checked before the selection is written, and the selection is taken back after
    // C_SetPIN so that later PIN work goes to the user PIN again.
    EXPECT_EQ(calls[0].find("C_GetSessionInfo"), 0u);
    EXPECT_EQ(calls[1], "SetCardValue slot=5 type=51 value=1");
    EXPECT_EQ(calls[2].find("C_SetPIN"), 0u);
    EXPECT_EQ(calls[3], "SetCardValue slot=5 type=51 value=0");

    // A refused sign PIN change leaves the selection as it is.
    fake.setAnswer("C_SetPIN", CKR_PIN_INCORRECT);
    // A reason of 0 leaves CKR_PIN_INCORRECT standing, which leads the layer on to read the tries.
    fake.setValue64(kSlot, CV_LAST_POLICY_ERROR, 0);
    EXPECT_EQ(zemlor_change_pin(kSlot, "000000", "222222", CKU_USER, &tries, 0, 1),
              CKR_PIN_INCORRECT);
    calls = callsSince();
    EXPECT_EQ(calls.back(), "GetCardValue slot=5 type=14 len=8");
    for (const std::string& call : calls) EXPECT_NE(call, "SetCardValue slot=5 type=51 value=0");
}

TEST_F(PinOperationsTest, UnblockWritesForcedChangeOnlyAfterInitPinSucceeded) {
    uint64_t tries = 0;
    ASSERT_EQ(zemlor_login(kSlot, "admin", CKU_SO, &tries), CKR_OK);
    fake.clearCalls();

    EXPECT_EQ(zemlor_Unblock_pin(kSlot, "4321", 1, &tries, 0, 0), CKR_OK);
    auto calls = callsSince();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].find("C_InitPIN"), 0u);
    EXPECT_EQ(calls[1], "SetCardValue slot=5 type=4 value=1");

    EXPECT_EQ(zemlor_Unblock_pin(kSlot, "4321", 0, &tries, 0, 0), CKR_OK);
    // Without the forced change, C_InitPIN is the only call.
    EXPECT_EQ(callsSince().size(), 1u);

    fake.setAnswer("C_InitPIN", CKR_PIN_INCORRECT);
    fake.setValue64(kSlot, CV_LAST_POLICY_ERROR, 0);
    EXPECT_EQ(zemlor_Unblock_pin(kSlot, "4321", 1, &tries, 0, 0), CKR_PIN_INCORRECT);
    EXPECT_EQ(tries, 9u);  // always the administrator's tries
    calls = callsSince();
    // The three calls are C_InitPIN and two reads. The forced change is not written, since the
    // user PIN was not set anew.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "GetCardValue slot=5 type=44 len=8");
    EXPECT_EQ(calls[2], "GetCardValue slot=5 type=15 len=8");
}

TEST_F(PinOperationsTest, SignPinUnblockSelectsForcesAndWithdraws) {
    uint64_t tries = 0;
    ASSERT_EQ(zemlor_login(kSlot, "admin", CKU_SO, &tries), CKR_OK);
    fake.clearCalls();
    EXPECT_EQ(zemlor_Unblock_pin(kSlot, "654321", 1, &tries, 0, 1), CKR_OK);
    auto calls = callsSince();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], "SetCardValue slot=5 type=51 value=1");
    EXPECT_EQ(calls[1].find("C_InitPIN"), 0u);
    // The mark is written while the sign PIN is still selected; withdrawing the selection first
    // would change the order the layer keeps.
    EXPECT_EQ(calls[2], "SetCardValue slot=5 type=4 value=1");
    EXPECT_EQ(calls[3], "SetCardValue slot=5 type=51 value=0");
}

TEST_F(PinOperationsTest, SignPinWorkStopsWhenTheCardRefusesToSelectTheSignPin) {
    // Without the selection the module would change or re-set the user PIN instead.
    uint64_t tries = 0;
    // Only writes of type 51 fail, so both logins in this test still succeed.
    fake.setAnswer("SetCardValue:51", CKR_DEVICE_ERROR);
    ASSERT_EQ(zemlor_login(kSlot, "1234", CKU_USER, &tries), CKR_OK);
    fake.clearCalls();
    EXPECT_EQ(zemlor_change_pin(kSlot, "111111", "222222", CKU_USER, &tries, 0, 1),
              CKR_DEVICE_ERROR);
    auto calls = callsSince();
    ASSERT_EQ(zemlor_login(kSlot, "admin", CKU_SO, &tries), CKR_OK);
    fake.clearCalls();
    EXPECT_EQ(zemlor_Unblock_pin(kSlot, "654321", 0, &tries, 0, 1), CKR_DEVICE_ERROR);
    // Joins the records of the change and the unblock, so one loop shows that neither reached a
    // PIN call.
    for (const std::string& call : callsSince()) calls.push_back(call);
    for (const std::string& call : calls) {
        EXPECT_EQ(call.find("C_SetPIN"), std::string::npos);
        EXPECT_EQ(call.find("C_InitPIN"), std::string::npos);
    }
}

TEST_F(PinOperationsTest, SignPinUnblockWhoseForcedChangeIsRefusedSaysSo) {
    uint64_t tries = 0;
    ASSERT_EQ(zemlor_login(kSlot, "admin", CKU_SO, &tries), CKR_OK);
    fake.setAnswer("SetCardValue:4", CKR_USER_NOT_LOGGED_IN);
    fake.clearCalls();
    // C_InitPIN comes before the mark, so this error can be returned after the new PIN has already
    // been set.
    EXPECT_EQ(zemlor_Unblock_pin(kSlot, "654321", 1, &tries, 0, 1), CKR_USER_NOT_LOGGED_IN);
    // The selection is withdrawn all the same.
    EXPECT_EQ(callsSince().back(), "SetCardValue slot=5 type=51 value=0");
}

TEST_F(PinOperationsTest, UnblockWithoutAdministratorSessionAnswersTheModulesError) {
    uint64_t tries = 0;
    // With no kept session the layer passes handle 0 and lets the module refuse it. The policy
    // reason is read after this error as well, but no tries.
    EXPECT_EQ(zemlor_Unblock_pin(kSlot, "4321", 0, &tries, 0, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_THAT(fake.calls(),
                ElementsAre("C_InitPIN h=0 len=4", "GetCardValue slot=5 type=44 len=8"));
}

TEST_F(PinOperationsTest, WithoutCardValuesNoOtherPinIsChangedInstead) {
    // Another maker's module can neither select the sign PIN nor mark a forced
    // change: the request is refused before any PIN is touched.
    zemlor_fini();
    // The name is changed between fini and load, so the layer meets the other maker on a fresh
    // start.
    fake.setManufacturer("Someone Else");
    load();
    uint64_t tries = 0;
    ASSERT_EQ(zemlor_login(kSlot, "admin", CKU_SO, &tries), CKR_OK);
    fake.clearCalls();

    tries = 7;
    // An administrator is logged in here, yet the answer is not
    // CKR_USER_ANOTHER_ALREADY_LOGGED_IN: missing support is noticed before the roles are
    // compared.
    EXPECT_EQ(zemlor_change_pin(kSlot, "111111", "222222", CKU_USER, &tries, 0, 1),
              CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(tries, 0u);
    EXPECT_EQ(zemlor_Unblock_pin(kSlot, "222222", 0, &tries, 0, 1), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(zemlor_Unblock_pin(kSlot, "222222", 1, &tries, 0, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_THAT(callsSince(), IsEmpty());

    // A plain unblock needs no card values and so still works, with C_InitPIN as its single call.
    EXPECT_EQ(zemlor_Unblock_pin(kSlot, "222222", 0, &tries, 0, 0), CKR_OK);
    EXPECT_EQ(callsSince().size(), 1u);
}

TEST_F(PinOperationsTest, EmptyPinGoesToTheModuleWithLengthZero) {
    uint64_t tries = 0;
    EXPECT_EQ(zemlor_login(kSlot, "", CKU_USER, &tries), CKR_OK);
    // Index 2 is C_Login, after the open and the logout. An empty string is a PIN of length 0,
    // unlike a null pointer, which a PIN change refuses.
    EXPECT_NE(fake.calls()[2].find("len=0"), std::string::npos);
}

}  // namespace
