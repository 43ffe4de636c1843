// Token information, PIN state and PIN policy as the layer builds them from
// the module's answers, against the recording fake module.
#include <cstring>

#include "layer_test_support.h"

using namespace cardtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr CK_SLOT_ID kSlot = 3;
constexpr CK_FLAGS kLoginRequired = CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED;

class TokenStateTest : public FakeModuleTest {
  protected:
    void addToken(CK_FLAGS flags = kLoginRequired, int major = 1, int minor = 0,
                  const char* serial = "1234") {
        fake.addSlot(kSlot, "Reader", "Token", serial, flags, major, minor, 1);
    }
};

TEST_F(TokenStateTest, FirmwareVersionIsDecimalWithoutLeadingZeros) {
    struct Case {
        int major, minor;
        const char* text;
    };
    // Each round clears the fake first and ends with zemlor_fini, so load() meets the next version
    // pair afresh. The minor number prints as a plain decimal: 10 and 2 give v10.2, not v10.02.
    // Both parts are single bytes in PKCS#11, so 255 is the top of the range.
    for (const Case& c : {Case{1, 0, "v1.0"}, Case{10, 2, "v10.2"}, Case{255, 255, "v255.255"}}) {
        fake.reset();
        addToken(kLoginRequired, c.major, c.minor);
        load();
        TokenSummary summary{};
        ASSERT_EQ(zemlor_get_tokenInfo(kSlot, &summary), CKR_OK);
        EXPECT_STREQ(summary.firmwareVersion, c.text);
        zemlor_fini();
    }
}

TEST_F(TokenStateTest, FullTokenReadsEveryValueInOrder) {
    addToken(kLoginRequired, 1, 0, "ABCDEFGH12345678");
    fake.setValue64(kSlot, CV_USER_PIN_TRIES, 3);
    fake.setValue64(kSlot, CV_SIGN_PIN, 0x3);
    fake.setValue64(kSlot, CV_SIGN_PIN_TRIES, 4);
    fake.setValue64(kSlot, CV_SIGN_PIN_MUST_CHANGE, 0x100);  // only the low byte counts
    fake.setValue64(kSlot, CV_ADMIN_PIN_TRIES, 10);
    fake.setByte(kSlot, CV_BIO_PRESENT, 1);
    const unsigned char caps[12] = {1, 0, 0, 0, 0, 0, 0, 1, 0, 3, 0, 1};
    fake.setValue(kSlot, CV_PIN_CAPABILITIES, caps, sizeof caps);
    load();

    TokenSummary summary{};
    ASSERT_EQ(zemlor_get_tokenInfo(kSlot, &summary), CKR_OK);
    EXPECT_STREQ(summary.tokenName, "Token");
    EXPECT_EQ(std::string(summary.serialNumber, 16), "ABCDEFGH12345678");
    EXPECT_EQ(summary.tokenFlags, kLoginRequired);
    EXPECT_TRUE(summary.hasUserPIN);
    EXPECT_EQ(summary.userPinRetry, 3u);
    EXPECT_TRUE(summary.hasSignPIN);
    EXPECT_EQ(summary.sigPinRetry, 4u);
    // The stored 0x100 has a low byte of 0, so the flag is 0 although the whole value is not.
    EXPECT_EQ(summary.mustChangeSignPin, 0);
    EXPECT_TRUE(summary.hasAdminPIN);
    EXPECT_EQ(summary.adminPinRetry, 10u);
    EXPECT_EQ(summary.hasBio, 1);
    EXPECT_EQ(summary.isSecurePinUser, 1);
    EXPECT_EQ(summary.bioTypeFlags, 5u);
    // ElementsAre fixes order and count, so an added, dropped or moved read fails here. Types 53
    // and 5 are read only because this token has a sign PIN.
    EXPECT_THAT(
        fake.calls(),
        ElementsAre("C_GetTokenInfo slot=3", "GetCardValue slot=3 type=14 len=8",
                    "GetCardValue slot=3 type=51 len=8", "GetCardValue slot=3 type=53 len=8",
                    "GetCardValue slot=3 type=5 len=8", "GetCardValue slot=3 type=15 len=8",
                    "GetCardValue slot=3 type=55 len=1", "GetCardValue slot=3 type=12 len=12"));
}

// Three reads of the full list are gone: type 14 because CKF_LOGIN_REQUIRED is not set, types 53
// and 5 because there is no sign PIN. The failing read of type 15 leaves hasAdminPIN false, but
// the call as a whole still returns CKR_OK.
TEST_F(TokenStateTest, TokenWithoutExtrasAsksOnlyForWhatItCouldHave) {
    addToken(CKF_TOKEN_INITIALIZED);
    fake.setAnswer("GetCardValue:15", CKR_FUNCTION_FAILED);
    load();
    TokenSummary summary{};
    ASSERT_EQ(zemlor_get_tokenInfo(kSlot, &summary), CKR_OK);
    EXPECT_FALSE(summary.hasUserPIN);
    EXPECT_FALSE(summary.hasSignPIN);
    EXPECT_EQ(summary.sigPinRetry, 0u);
    EXPECT_EQ(summary.mustChangeSignPin, 0);
    EXPECT_FALSE(summary.hasAdminPIN);
    EXPECT_EQ(summary.bioTypeFlags, 0u);
    EXPECT_THAT(
        fake.calls(),
        ElementsAre("C_GetTokenInfo slot=3", "GetCardValue slot=3 type=51 len=8",
                    "GetCardValue slot=3 type=15 len=8", "GetCardValue slot=3 type=55 len=1",
                    "GetCardValue slot=3 type=12 len=12"));
}

TEST_F(TokenStateTest, FailedTokenInfoWritesNothing) {
    addToken();
    load();
    fake.setAnswer("C_GetTokenInfo", CKR_TOKEN_NOT_PRESENT);
    TokenSummary summary;
    // The nonzero fill makes even a clearing of the struct visible; from a zeroed summary, that
    // write would go unnoticed.
    std::memset(&summary, 0x5A, sizeof summary);
    TokenSummary before = summary;
    EXPECT_EQ(zemlor_get_tokenInfo(kSlot, &summary), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(std::memcmp(&summary, &before, sizeof summary), 0);
}

TEST_F(TokenStateTest, RemainingTriesFollowThePinType) {
    addToken();
    fake.setValue64(kSlot, CV_USER_PIN_TRIES, 3);
    fake.setValue64(kSlot, CV_ADMIN_PIN_TRIES, 10);
    fake.setValue64(kSlot, CV_SIGN_PIN_TRIES, 5);
    load();
    struct Case {
        int32_t type;
        uint64_t tries;
    };
    // The three counters differ, so each result shows which one was read: 1 is the user PIN, 0 the
    // administrator PIN, 2 the sign PIN. Type 7 also gives 5, the sign PIN being the fallback.
    for (const Case& c : {Case{1, 3}, Case{0, 10}, Case{2, 5}, Case{7, 5}}) {
        uint64_t tries = 0;
        EXPECT_EQ(zemlor_GetRemainingtries(kSlot, c.type, &tries), CKR_OK);
        EXPECT_EQ(tries, c.tries) << "type " << c.type;
    }
    // The fallback differs here: 2 gives the administrator's 10, while zemlor_GetRemainingtries
    // gives the sign PIN's 5 for it. No counter is 99, so an unwritten result would show.
    uint64_t free = 99;
    EXPECT_EQ(zemlor_GetFreePinTrials(kSlot, 2, &free), CKR_OK);  // anything but 1: administrator
    EXPECT_EQ(free, 10u);
}

TEST_F(TokenStateTest, SecurePinCapabilityIsBitZeroOfByteEleven) {
    addToken();
    load();
    uint64_t result = 42;
    EXPECT_NE(zemlor_getCardSecurePinCapabilities(kSlot, &result), CKR_OK);
    EXPECT_EQ(result, 42u);
    // Byte 11 is the last of the twelve. 0x3 has bits 0 and 1 set, so a result of 1 shows that bit
    // 1 is masked off.
    const unsigned char caps[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3};
    fake.setValue(kSlot, CV_PIN_CAPABILITIES, caps, sizeof caps);
    EXPECT_EQ(zemlor_getCardSecurePinCapabilities(kSlot, &result), CKR_OK);
    EXPECT_EQ(result, 1u);
}

TEST_F(TokenStateTest, PinStateChecksTheExpectedSlotName) {
    addToken();
    load();
    CK_FLAGS flags = 0;
    EXPECT_EQ(zemlor_get_pinstate(kSlot, nullptr), CKR_VENDOR_NULL_ARGUMENT);
    // PKCS#11 slot descriptions are 64 characters, padded with blanks, so the expected name has
    // that full width: 6 + 58 here, 12 + 52 for the other reader.
    std::string expected = "Reader" + std::string(58, ' ');
    zemlor_setSlotName(expected.c_str());
    EXPECT_EQ(zemlor_get_pinstate(kSlot, &flags), CKR_OK);
    EXPECT_EQ(flags, kLoginRequired);
    std::string other = "Other reader" + std::string(52, ' ');
    zemlor_setSlotName(other.c_str());
    EXPECT_EQ(zemlor_get_pinstate(kSlot, &flags), CKR_VENDOR_SLOT_MISMATCH);
    // The layer keeps the expected name from one call to the next, so the test ends by passing
    // null instead of leaving the mismatching name behind.
    zemlor_setSlotName(nullptr);
}

TEST_F(TokenStateTest, SignPinSelectionAndStatus) {
    addToken();
    load();
    EXPECT_EQ(zemlor_getAuxiliaryPinAndStatus(kSlot), 0u);  // read fails: 0
    EXPECT_EQ(zemlor_setUsingAuxiliaryPin(kSlot, 1), CKR_OK);
    EXPECT_EQ(zemlor_getAuxiliaryPinAndStatus(kSlot), 1u);
    EXPECT_EQ(zemlor_pins_initialized(), CKR_OK);
}

PinPolicyRecord policy(uint16_t form, uint8_t maxSequence = 0xFF) {
    PinPolicyRecord r{};
    r.form = form;
    r.minLength = 4;
    r.maxLength = 12;
    r.allowedCharSets = 0x1F;
    r.maxSequenceValue = maxSequence;
    r.reserved20 = 0xBEEF;
    return r;
}

class PinPolicyTest : public TokenStateTest {};

TEST_F(PinPolicyTest, KindIsOneForFullPoliciesAndTwoWinsOverIt) {
    struct Case {
        const char* name;
        int user, admin, sign;  // form, or -1 when the read fails
        uint8_t kind;
    };
    // A form of 1 or 2 sets the kind and 2 wins in either order; other forms, such as 7, and
    // failed reads add nothing.
    const Case cases[] = {
        {"user full, administrator basic", 1, 2, -1, 2},
        {"only the sign PIN basic", -1, -1, 2, 2},
        {"only full policies", 1, 1, 0, 1},
        {"no policy form", 0, 7, 0, 0},
        {"no policy support", -1, -1, -1, 0},
    };
    addToken();
    load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::pair<CK_ULONG, int> reads[] = {{CV_USER_PIN_POLICY, c.user},
                                                  {CV_ADMIN_PIN_POLICY, c.admin},
                                                  {CV_SIGN_PIN_POLICY, c.sign}};
        for (auto [type, form] : reads) {
            // A failing read still gets a record, but its answer hides it. The answer must be set
            // to CKR_OK again for the others, because the fake keeps answers between cases: the
            // user read fails in the second case and has to succeed in the third.
            PinPolicyRecord r = policy(form < 0 ? 0 : form);
            fake.setValue(kSlot, type, &r, sizeof r);
            fake.setAnswer(("GetCardValue:" + std::to_string(type)).c_str(),
                           form < 0 ? CKR_FUNCTION_FAILED : CKR_OK);
        }
        uint8_t kind = 0;
        fake.clearCalls();
        const CK_RV rv = zemlor_UpdatePinPolicy(kSlot, &kind);
        EXPECT_EQ(kind, c.kind);
        // The result follows the sign PIN read alone: the first case reports a failure although
        // its kind is 2. An earlier failure does not stop the later reads.
        EXPECT_EQ(rv == CKR_OK, c.sign >= 0);
        EXPECT_THAT(fake.calls(), ElementsAre("GetCardValue slot=3 type=42 len=22",
                                              "GetCardValue slot=3 type=43 len=22",
                                              "GetCardValue slot=3 type=52 len=22"));
    }
}

TEST_F(PinPolicyTest, AppletPolicyCopiesAllButTheForm) {
    addToken();
    PinPolicyRecord user = policy(1, 8), admin = policy(2), sign = policy(1, 0xFF);
    sign.minLength = 6;
    fake.setValue(kSlot, CV_USER_PIN_POLICY, &user, sizeof user);
    fake.setValue(kSlot, CV_ADMIN_PIN_POLICY, &admin, sizeof admin);
    fake.setValue(kSlot, CV_SIGN_PIN_POLICY, &sign, sizeof sign);
    load();
    uint8_t kind = 0;
    ASSERT_EQ(zemlor_UpdatePinPolicy(kSlot, &kind), CKR_OK);

    PinPolicyRecord out{};
    // A marker that no stored policy has as its form, so its survival shows that the copy skips
    // this field.
    out.form = 0x4242;
    zemlor_GetAppletPinPolicy(kSlot, 1, &out);
    EXPECT_EQ(out.form, 0x4242);
    EXPECT_EQ(out.maxSequenceValue, 8);
    EXPECT_EQ(out.reserved20, 0xBEEF);
    zemlor_GetAppletPinPolicy(kSlot, 5, &out);  // any other type: the sign PIN
    EXPECT_EQ(out.minLength, 6);
    EXPECT_EQ(out.maxSequenceValue, 0xFF);

    // A read that fails later keeps what the earlier one brought.
    fake.setAnswer("GetCardValue:42", CKR_DEVICE_REMOVED);
    // Still CKR_OK although the user read fails, because the sign PIN read, which decides the
    // result, succeeds.
    ASSERT_EQ(zemlor_UpdatePinPolicy(kSlot, &kind), CKR_OK);
    zemlor_GetAppletPinPolicy(kSlot, 1, &out);
    // The sign PIN copy above left 0xFF in this field, so the 8 must come from the kept user
    // policy.
    EXPECT_EQ(out.maxSequenceValue, 8);
}

TEST_F(PinPolicyTest, RawPolicyReadByIndex) {
    addToken();
    PinPolicyRecord admin = policy(2);
    fake.setValue(kSlot, CV_ADMIN_PIN_POLICY, &admin, sizeof admin);
    load();
    unsigned char buffer[22] = {};
    CK_ULONG length = sizeof buffer;
    EXPECT_EQ(GetCardPinPolicy(kSlot, 0, buffer, &length), CKR_OK);
    EXPECT_EQ(std::memcmp(buffer, &admin, sizeof admin), 0);
    // Index 0 reads type 43, the administrator policy. Index 3 is refused before the module is
    // asked, which is why the call list below holds a single read.
    EXPECT_EQ(GetCardPinPolicy(kSlot, 3, buffer, &length), static_cast<CK_RV>(-2));
    EXPECT_THAT(fake.calls(), ElementsAre("GetCardValue slot=3 type=43 len=22"));
}

TEST_F(PinPolicyTest, PolicyErrorMessageCarriesTheReason) {
    addToken();
    load();
    EXPECT_EQ(zemlor_getPolicyErrorMessage(kSlot), 0x80000000u);  // read fails
    fake.setValue64(kSlot, CV_LAST_POLICY_ERROR, 0);
    // A stored reason of 0 gives the same value as a failed read, so callers cannot tell them
    // apart. Other reasons are added to the top bit: 5 gives 0x80000005.
    EXPECT_EQ(zemlor_getPolicyErrorMessage(kSlot), 0x80000000u);
    fake.setValue64(kSlot, CV_LAST_POLICY_ERROR, 5);
    EXPECT_EQ(zemlor_getPolicyErrorMessage(kSlot), 0x80000005u);
}

}  // namespace
