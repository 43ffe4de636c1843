#include "module_client.h"

namespace tavrin::test {
namespace {

// A form-1 record that asks nothing beyond lengths 4 to 12; each case adds its rule.
PolicyRecord Policy(std::initializer_list<std::pair<int, uint8_t>> bytes) {
    PolicyRecord r{};
    r[0] = 1;
    r[3] = 4;
    r[4] = 12;
    r[5] = 0x3F;
    r[8] = r[9] = r[13] = r[14] = 0xFF;
    for (auto [i, v] : bytes) r[static_cast<size_t>(i)] = v;
    return r;
}

struct Case {
    const char* rule;
    PolicyRecord policy;
    const char* newPin;
    CK_RV rv;
    unsigned long reason;
};

const Case kCases[] = {
    {"minimum length", Policy({}), "123", CKR_PIN_LEN_RANGE, TAVRIN_POLICY_TOO_SHORT},
    {"maximum length", Policy({}), "1234567890123", CKR_PIN_LEN_RANGE, TAVRIN_POLICY_TOO_LONG},
    {"empty new PIN is too short", Policy({}), "", CKR_PIN_LEN_RANGE, TAVRIN_POLICY_TOO_SHORT},
    {"lengths count characters", Policy({{4, 4}}), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", CKR_OK, 0},
    {"allowed sets", Policy({{5, 0x01}}), "12a4", CKR_PIN_INVALID, TAVRIN_POLICY_CHAR_NOT_ALLOWED},
    {"either-case letters", Policy({{5, 0x21}}), "12aB", CKR_OK, 0},
    {"extended characters", Policy({{5, 0x07}}), "abc\xC3\xA9", CKR_PIN_INVALID,
     TAVRIN_POLICY_CHAR_NOT_ALLOWED},
    {"mandatory set", Policy({{7, 0x02}}), "1234", CKR_PIN_INVALID,
     TAVRIN_POLICY_MANDATORY_SET_MISSING},
    {"mandatory set met", Policy({{7, 0x0A}}), "1A#4", CKR_OK, 0},
    {"one of each", Policy({{5, 0x07}, {6, 0x55}}), "1a2b", CKR_PIN_INVALID,
     TAVRIN_POLICY_ONE_OF_EACH_MISSING},
    {"one of each met", Policy({{5, 0x07}, {6, 0x55}}), "1aB2", CKR_OK, 0},
    {"one of each without case", Policy({{5, 0x3F}, {6, 0x55}}), "1a#\xC3\xA9", CKR_OK, 0},
    {"one of each without case needs a letter", Policy({{5, 0x3F}, {6, 0x55}}), "1##\xC3\xA9",
     CKR_PIN_INVALID, TAVRIN_POLICY_ONE_OF_EACH_MISSING},
    {"mandatory letters without case", Policy({{7, 0x27}}), "12ab", CKR_OK, 0},
    {"no repeated characters", Policy({{8, 0}}), "1213", CKR_PIN_INVALID,
     TAVRIN_POLICY_TOO_MANY_REPEATED},
    {"one repeated character", Policy({{8, 1}}), "112234", CKR_PIN_INVALID,
     TAVRIN_POLICY_TOO_MANY_REPEATED},
    {"one repeated character met", Policy({{8, 1}}), "112345", CKR_OK, 0},
    {"occurrences", Policy({{9, 2}}), "1x1y1", CKR_PIN_INVALID, TAVRIN_POLICY_CHAR_TOO_FREQUENT},
    {"occurrences 0 allow one", Policy({{9, 0}}), "1357", CKR_OK, 0},
    {"occurrences 0 refuse two", Policy({{9, 0}}), "1351", CKR_PIN_INVALID,
     TAVRIN_POLICY_CHAR_TOO_FREQUENT},
    {"no direct repeat", Policy({{10, 0xAA}}), "5113", CKR_PIN_INVALID,
     TAVRIN_POLICY_ADJACENT_REPEAT},
    {"direct repeat limit", Policy({{10, 0x55}, {14, 2}}), "5111", CKR_PIN_INVALID,
     TAVRIN_POLICY_ADJACENT_TOO_LONG},
    {"direct repeat limit met", Policy({{10, 0x55}, {14, 2}}), "5113", CKR_OK, 0},
    {"direct repeat limit 0 allows single", Policy({{10, 0x55}, {14, 0}}), "5131", CKR_OK, 0},
    {"direct repeat limit 0 refuses pairs", Policy({{10, 0x55}, {14, 0}}), "5113", CKR_PIN_INVALID,
     TAVRIN_POLICY_ADJACENT_TOO_LONG},
    {"limit only with its marker", Policy({{14, 1}}), "5111", CKR_OK, 0},
    {"rising sequence", Policy({{13, 3}}), "x1234", CKR_PIN_INVALID,
     TAVRIN_POLICY_SEQUENCE_TOO_LONG},
    {"falling sequence", Policy({{13, 3}}), "dcba", CKR_PIN_INVALID,
     TAVRIN_POLICY_SEQUENCE_TOO_LONG},
    {"sequence within limit", Policy({{13, 3}}), "1235", CKR_OK, 0},
    {"history", Policy({{11, 1}}), "1234", CKR_PIN_INVALID, TAVRIN_POLICY_IN_HISTORY},
    {"change forbidden", Policy({{17, 0xAA}}), "5678", CKR_PIN_INVALID,
     TAVRIN_POLICY_CHANGE_FORBIDDEN},
    {"form 2 ignores composition", Policy({{0, 2}, {10, 0xAA}, {13, 1}, {17, 0xAA}}), "1123",
     CKR_OK, 0},
    {"form 2 keeps the sets", Policy({{0, 2}, {5, 0x01}}), "12a4", CKR_PIN_INVALID,
     TAVRIN_POLICY_CHAR_NOT_ALLOWED},
    {"no policy form", Policy({{0, 7}, {5, 0x01}}), "abcd", CKR_OK, 0},
};

class PinPolicy : public ModuleTest, public ::testing::WithParamInterface<Case> {};

TEST_P(PinPolicy, NewPinIsJudgedByItsRule) {
    const Case& c = GetParam();
    AddToken("t", {.userPolicy = c.policy});
    Init();
    CK_SESSION_HANDLE s = Open(0);
    EXPECT_EQ(SetPin(s, "1234", c.newPin), c.rv);
    EXPECT_EQ(CardValue(0, CV_LAST_POLICY_ERROR), c.reason);
    EXPECT_EQ(CardValue(0, CV_USER_PIN_TRIES), 3u) << "a refused new PIN costs no try";
    EXPECT_EQ(Login(s, CKU_USER, c.rv == CKR_OK ? c.newPin : "1234"), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Rules, PinPolicy, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             std::string name;
                             for (const char* p = param.param.rule; *p; ++p)
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

using PinPolicyPaths = ModuleTest;

TEST_F(PinPolicyPaths, UnblockBanAndWrongCurrentPinAndOtherPins) {
    Token t = MakeToken({.signPin = "5555",
                         .userPolicy = Policy({{12, 0xAA}}),
                         .soPolicy = Policy({{7, 0x02}}),
                         .signPolicy = Policy({{5, 0x01}})});
    WriteToken("t", t);
    Init();
    CK_SESSION_HANDLE s = Open(0);
    EXPECT_EQ(SetPin(s, "1234", "123"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(InitPin(s, "2468"), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(CardValue(0, CV_LAST_POLICY_ERROR), 0u) << "an early refusal leaves no old reason";
    EXPECT_EQ(SetPin(s, "1234", "123"), CKR_PIN_LEN_RANGE);
    CK_SESSION_HANDLE ro = Open(0, false);
    EXPECT_EQ(SetPin(ro, "1234", "5678"), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(CardValue(0, CV_LAST_POLICY_ERROR), 0u);
    ASSERT_EQ(P11().C_CloseSession(ro), CKR_OK);
    EXPECT_EQ(SetPin(s, "0000", "abcd"), CKR_PIN_INCORRECT);
    EXPECT_EQ(CardValue(0, CV_LAST_POLICY_ERROR), 0u) << "a wrong PIN is no policy refusal";

    ASSERT_EQ(Login(s, CKU_SO, "87654321"), CKR_OK);
    EXPECT_EQ(InitPin(s, "2468"), CKR_PIN_INVALID);
    EXPECT_EQ(CardValue(0, CV_LAST_POLICY_ERROR), TAVRIN_POLICY_UNBLOCK_FORBIDDEN);
    EXPECT_EQ(SetPin(s, "87654321", "12345678"), CKR_PIN_INVALID) << "the SO PIN's own policy";
    EXPECT_EQ(CardValue(0, CV_LAST_POLICY_ERROR), TAVRIN_POLICY_MANDATORY_SET_MISSING);
    ASSERT_EQ(SetCardValue(0, CV_SIGN_PIN, 1), CKR_OK);
    EXPECT_EQ(InitPin(s, "12x4"), CKR_PIN_INVALID) << "the sign PIN's own policy";
    EXPECT_EQ(CardValue(0, CV_LAST_POLICY_ERROR), TAVRIN_POLICY_CHAR_NOT_ALLOWED);
    ASSERT_EQ(SetCardValue(0, CV_SIGN_PIN, 1), CKR_OK);  // the failure ended the selection
    ASSERT_EQ(InitPin(s, "1357"), CKR_OK);
    EXPECT_EQ(CardValue(0, CV_LAST_POLICY_ERROR), 0u);

    unsigned char raw[22];
    CK_ULONG len = sizeof raw;
    ASSERT_EQ(Module()->GetCardValue(0, CV_ADMIN_PIN_POLICY, &len, raw), CKR_OK);
    EXPECT_EQ(len, 22u);
    EXPECT_EQ(raw[7], 0x02);
}

TEST_F(PinPolicyPaths, ForcedChangeMarkerAppliesAfterUnblock) {
    AddToken("t", {.userPolicy = Policy({{18, 0x55}})});
    Init();
    EXPECT_TRUE(Flags(0) & CKF_USER_PIN_TO_BE_CHANGED) << "before first use";
    CK_SESSION_HANDLE s = Open(0);
    ASSERT_EQ(SetPin(s, "1234", "2345"), CKR_OK);
    EXPECT_EQ(Flags(0) & CKF_USER_PIN_TO_BE_CHANGED, 0u);
    ASSERT_EQ(Login(s, CKU_SO, "87654321"), CKR_OK);
    ASSERT_EQ(InitPin(s, "3456"), CKR_OK);
    EXPECT_TRUE(Flags(0) & CKF_USER_PIN_TO_BE_CHANGED);
}

}  // namespace
}  // namespace tavrin::test
