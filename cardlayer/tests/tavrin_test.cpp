// The layer against the stand-in module: token files in a temporary folder
// made with its tool, the module found through the "lib" key.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "layer_test_support.h"

using namespace cardtest;

namespace {

constexpr const char* kUserPin = "1234";
constexpr const char* kSoPin = "12345678";
constexpr const char* kSignPin = "654321";

// Writes the record byte by byte as it lies in memory, two digits each, so 0x07 becomes "07". The
// field order and byte order of the struct are therefore part of what the tool receives through
// --policy.
std::string hexOf(const PinPolicyRecord& record) {
    std::string hex;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof record; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        hex += pair;
    }
    return hex;
}

// Form 1, 4 to 8 characters of digits and letters, one of each set required.
PinPolicyRecord oneOfEachPolicy(uint16_t form = 1) {
    // Fields not set below stay zero and go into the hex text as such.
    PinPolicyRecord r{};
    r.form = form;
    r.minLength = 4;
    r.maxLength = 8;
    r.allowedCharSets = 0x07;
    r.oneOfEachMarker = 0x55;
    r.firstCompositionValue = 0xFF;
    r.secondCompositionValue = 0xFF;
    r.maxSequenceValue = 8;
    r.maxAdjacentValue = 0xFF;
    return r;
}

class TavrinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tokens = dir.file("tokens");
        std::filesystem::create_directories(tokens);
        // Has to be set before the layer loads the module, and stays until TearDown has finalised
        // it.
        setenv("TAVRIN_TOKEN_DIR", tokens.c_str(), 1);
        useConfig(dir.file("libconf"), std::string("lib: ") + CARDLAYER_STAGE_LIBDIR + "\n");
    }
    void TearDown() override {
        zemlor_fini();
        unsetenv("BN_LIBCONF");
        unsetenv("TAVRIN_TOKEN_DIR");
    }

    void create(const std::string& name, std::vector<std::string> options) {
        std::vector<std::string> argv = {CARDLAYER_TAVRIN_TOKEN, "create", tokens + "/" + name};
        argv.insert(argv.end(), options.begin(), options.end());
        // A failed assertion here leaves only this helper; the calling test runs on.
        ASSERT_EQ(runTool(argv), 0) << name;
    }
    void remove(const std::string& name) {
        ASSERT_EQ(runTool({CARDLAYER_TAVRIN_TOKEN, "remove", tokens + "/" + name}), 0);
    }
    std::vector<SlotEntry> slots() {
        // Offers room for 16 slots and then cuts the list to the count returned.
        std::vector<SlotEntry> entries(16);
        int32_t count = 0;
        EXPECT_EQ(zemlor_getReaderList(&count, entries.data()), CKR_OK);
        entries.resize(count);
        return entries;
    }
    CK_SLOT_ID slotOf(const std::string& label) {
        // The length is capped at 32, the size of a token label, so a label that fills it is still
        // compared correctly.
        for (const SlotEntry& e : slots())
            if (label == std::string(e.tokenName, strnlen(e.tokenName, 32))) return e.slotID;
        ADD_FAILURE() << "no token " << label;
        // 0 is a real slot number with this module, so a missing label is answered with all bits
        // set.
        return ~0UL;
    }
    TokenSummary info(CK_SLOT_ID slot) {
        // Cleared first, so a field the layer leaves alone reads as zero and not as leftover
        // memory.
        TokenSummary summary{};
        EXPECT_EQ(zemlor_get_tokenInfo(slot, &summary), CKR_OK);
        return summary;
    }

    TempFolder dir;
    std::string tokens;
};

TEST_F(TavrinTest, TwoTokensCountedAndAnEmptyReaderNot) {
    create("a", {"--label", "Alpha", "--user-pin", kUserPin});
    create("b", {"--label", "Beta", "--user-pin", kUserPin});
    create("c", {"--label", "Gamma", "--user-pin", kUserPin});
    ASSERT_EQ(zemlor_init(), CKR_OK);
    // Removed only after zemlor_init, so the module already knows the reader; otherwise there
    // would be no empty one to leave out.
    remove("c");  // its reader stays, empty
    int32_t count = -1;
    EXPECT_EQ(zemlor_getReaderList(&count, nullptr), CKR_OK);
    EXPECT_EQ(count, 2);
    // The slots are numbered from 0 in the order a, b, c, so 2 is the emptied reader. It can still
    // be asked about, although the count leaves it out.
    EXPECT_EQ(zemlor_get_slotInfo(2) & CKF_TOKEN_PRESENT, 0u);
    EXPECT_NE(zemlor_get_slotInfo(0) & CKF_TOKEN_PRESENT, 0u);
}

TEST_F(TavrinTest, NamesAreTrimmedAndARefillLeavesNoTail) {
    create("a", {"--label", "Alpha", "--user-pin", kUserPin});
    create("b", {"--label", std::string(32, ' '), "--user-pin", kUserPin});
    ASSERT_EQ(zemlor_init(), CKR_OK);
    std::vector<SlotEntry> entries(16);
    int32_t count = 0;
    ASSERT_EQ(zemlor_getReaderList(&count, entries.data()), CKR_OK);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(entries[0].tokenName, "Alpha");
    EXPECT_STREQ(entries[0].slotName, "Brennet Virtual Reader 0");
    // A label of blanks only is not trimmed down to nothing: all 32 spaces are kept.
    EXPECT_EQ(std::string(entries[1].tokenName), std::string(32, ' '));

    // --force replaces the existing token file. The same buffer is then filled again, with a
    // shorter name over "Alpha".
    create("a", {"--label", "Al", "--user-pin", kUserPin, "--force"});
    ASSERT_EQ(zemlor_getReaderList(&count, entries.data()), CKR_OK);
    // Compares 64 bytes, "Al" and 62 zeros. If only a terminator were written, the "ha" of the old
    // name would still be there.
    EXPECT_EQ(std::string(entries[0].tokenName, 64), "Al" + std::string(62, '\0'));
}

TEST_F(TavrinTest, TokenInformationOfAFullToken) {
    create("a", {"--label", "Alpha", "--user-pin", kUserPin, "--so-pin", kSoPin, "--sign-pin",
                 kSignPin, "--firmware", "10.2", "--serial", "0123456789ABCDEF", "--bio",
                 "--sign-must-change", "--tries", "5"});
    create("b", {"--label", "Beta", "--user-pin", kUserPin, "--firmware", "1.0"});
    ASSERT_EQ(zemlor_init(), CKR_OK);

    TokenSummary full = info(slotOf("Alpha"));
    // The major version has two digits here, so cutting it to one would show.
    EXPECT_STREQ(full.firmwareVersion, "v10.2");
    // The maker's and model's fields, trimmed of their padding, and the versions as numbers.
    EXPECT_STREQ(full.manufacturer, "Brennet");
    EXPECT_STREQ(full.model, "Tavrin token");
    EXPECT_EQ(full.hardwareVersion.major, 1);
    EXPECT_EQ(full.hardwareVersion.minor, 0);
    EXPECT_EQ(full.firmwareVersionNumber.major, 10);
    EXPECT_EQ(full.firmwareVersionNumber.minor, 2);
    // The serial number fills all 16 characters, so it is read by length and not up to a
    // terminator.
    EXPECT_EQ(std::string(full.serialNumber, 16), "0123456789ABCDEF");
    EXPECT_TRUE(full.hasUserPIN);
    // --tries 5 applies to the user, sign and administrator PIN alike, as the three counters show.
    EXPECT_EQ(full.userPinRetry, 5u);
    EXPECT_TRUE(full.hasSignPIN);
    EXPECT_EQ(full.sigPinRetry, 5u);
    EXPECT_NE(full.mustChangeSignPin, 0);
    EXPECT_TRUE(full.hasAdminPIN);
    EXPECT_EQ(full.adminPinRetry, 5u);
    EXPECT_NE(full.hasBio, 0);
    EXPECT_EQ(full.bioTypeFlags, 1u);

    TokenSummary plain = info(slotOf("Beta"));
    EXPECT_STREQ(plain.firmwareVersion, "v1.0");
    EXPECT_FALSE(plain.hasSignPIN);
    EXPECT_EQ(plain.sigPinRetry, 0u);
    // Without --so-pin the token has no administrator PIN, and the summary says so.
    EXPECT_FALSE(plain.hasAdminPIN);
    EXPECT_EQ(plain.hasBio, 0);
}

TEST_F(TavrinTest, WrongPinsReportTheirOwnTriesAndABlockedPinItsCode) {
    create("a", {"--label", "Alpha", "--user-pin", kUserPin, "--so-pin", kSoPin, "--tries", "4"});
    create("b", {"--label", "Once", "--user-pin", kUserPin, "--tries", "1"});
    ASSERT_EQ(zemlor_init(), CKR_OK);
    const CK_SLOT_ID slot = slotOf("Alpha");

    uint64_t tries = 99;
    EXPECT_EQ(zemlor_login(slot, "0000", CKU_USER, &tries), CKR_PIN_INCORRECT);
    EXPECT_EQ(tries, 3u);
    EXPECT_EQ(zemlor_login(slot, "00000000", CKU_SO, &tries), CKR_PIN_INCORRECT);
    // Both counters started at 4 and now stand at 3, so this value alone does not tell them apart.
    // The next wrong administrator PIN brings 2 while the user's stays at 3.
    EXPECT_EQ(tries, 3u);
    EXPECT_EQ(zemlor_login(slot, "00000000", CKU_SO, &tries), CKR_PIN_INCORRECT);
    EXPECT_EQ(tries, 2u);  // the administrator's, not the user's
    EXPECT_EQ(zemlor_login(slot, kUserPin, CKU_USER, &tries), CKR_OK);
    zemlor_logout(slot);

    const CK_SLOT_ID once = slotOf("Once");
    EXPECT_EQ(zemlor_login(once, "0000", CKU_USER, &tries), CKR_PIN_INCORRECT);
    // The wrong PIN that uses up the last try is still answered as incorrect, with 0 left. Only
    // the next login meets the lock, even with the right PIN.
    EXPECT_EQ(tries, 0u);
    tries = 99;
    EXPECT_EQ(zemlor_login(once, kUserPin, CKU_USER, &tries), CKR_PIN_LOCKED);
    EXPECT_EQ(tries, 99u);
}

TEST_F(TavrinTest, PolicyRefusalCarriesTheReason) {
    create("a", {"--label", "Alpha", "--user-pin", "abC1", "--policy",
                 "user=" + hexOf(oneOfEachPolicy())});
    ASSERT_EQ(zemlor_init(), CKR_OK);
    const CK_SLOT_ID slot = slotOf("Alpha");
    uint64_t tries = 0;
    // "1234" has the right length but no letters, and the policy wants one character of each set.
    // The module's reason 5 arrives with bit 31 set.
    EXPECT_EQ(zemlor_change_pin(slot, "abC1", "1234", CKU_USER, &tries, 0, 0), 0x80000005u);
    EXPECT_EQ(zemlor_getPolicyErrorMessage(slot), 0x80000005u);
    EXPECT_EQ(zemlor_change_pin(slot, "abC1", "xyZ9", CKU_USER, &tries, 0, 0), CKR_OK);
    // After a successful change the reason is empty again, which reads as bit 31 alone.
    EXPECT_EQ(zemlor_getPolicyErrorMessage(slot), 0x80000000u);
    // The PIN is "xyZ9" by now, so "abC1" is wrong. The new one, "qrS7", meets the policy, so no
    // reason hides the wrong PIN and the tries are reported.
    EXPECT_EQ(zemlor_change_pin(slot, "abC1", "qrS7", CKU_USER, &tries, 0, 0), CKR_PIN_INCORRECT);
    EXPECT_EQ(tries, 2u);
}

TEST_F(TavrinTest, UserPinChangeWithoutLoginLeavesNoSession) {
    create("a", {"--label", "Alpha", "--user-pin", kUserPin, "--so-pin", kSoPin});
    ASSERT_EQ(zemlor_init(), CKR_OK);
    const CK_SLOT_ID slot = slotOf("Alpha");
    uint64_t tries = 0;
    EXPECT_EQ(zemlor_change_pin(slot, kUserPin, "5678", CKU_USER, &tries, 0, 0), CKR_OK);
    // The session was closed again: an unblock finds none to work on.
    EXPECT_EQ(zemlor_Unblock_pin(slot, "1111", 0, &tries, 0, 0), CKR_SESSION_HANDLE_INVALID);
    // The changed PIN works, so the refused unblock did not set "1111".
    EXPECT_EQ(zemlor_login(slot, "5678", CKU_USER, &tries), CKR_OK);
}

TEST_F(TavrinTest, SessionOfAPulledTokenIsForgottenAtItsSlotEvent) {
    create("a", {"--label", "Alpha", "--user-pin", kUserPin, "--so-pin", kSoPin});
    ASSERT_EQ(zemlor_init(), CKR_OK);
    const CK_SLOT_ID slot = slotOf("Alpha");
    uint64_t tries = 0;
    ASSERT_EQ(zemlor_login(slot, kUserPin, CKU_USER, &tries), CKR_OK);

    // Pulled out and put back while logged in, as the slot watcher sees it.
    std::vector<CK_SLOT_ID> events;
    std::thread watcher([&] {
        // Two rounds, one for the removal and one for the return of the token. An error ends the
        // loop early, so the join below does not wait for a second event.
        for (int i = 0; i < 2; ++i) {
            // Starts as a value that is no slot here, since 0 is one.
            CK_SLOT_ID event = ~0UL;
            if (zemlor_wait_slotEvent(-2, &event) != CKR_OK) break;
            events.push_back(event);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    remove("a");
    // Leaves time for the removal to be noticed by itself. If the token came back too soon, the
    // two changes could pass as one and the second wait would not return.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    create("a", {"--label", "Alpha", "--user-pin", kUserPin, "--so-pin", kSoPin});
    watcher.join();
    // Read only after the join, because the watcher fills the vector without a lock.
    ASSERT_EQ(events, std::vector<CK_SLOT_ID>({slot, slot}));

    // The re-inserted token starts logged out; its PIN can be changed as on a fresh start.
    EXPECT_EQ(zemlor_change_pin(slot, kUserPin, "5678", CKU_USER, &tries, 0, 0), CKR_OK);
    EXPECT_EQ(zemlor_login(slot, "5678", CKU_USER, &tries), CKR_OK);
}

TEST_F(TavrinTest, UnblockMarksForcedChangeOnlyAfterSuccess) {
    create("a", {"--label", "Alpha", "--user-pin", kUserPin, "--so-pin", kSoPin});
    ASSERT_EQ(zemlor_init(), CKR_OK);
    const CK_SLOT_ID slot = slotOf("Alpha");
    uint64_t tries = 0;
    ASSERT_EQ(zemlor_login(slot, kSoPin, CKU_SO, &tries), CKR_OK);

    // "12" is too short for the token, so the unblock fails although a forced change was asked
    // for, and the flag must stay clear.
    EXPECT_EQ(zemlor_Unblock_pin(slot, "12", 1, &tries, 0, 0), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(info(slot).tokenFlags & CKF_USER_PIN_TO_BE_CHANGED, 0u);

    EXPECT_EQ(zemlor_Unblock_pin(slot, "4321", 1, &tries, 0, 0), CKR_OK);
    EXPECT_NE(info(slot).tokenFlags & CKF_USER_PIN_TO_BE_CHANGED, 0u);
    zemlor_logout(slot);
    // The forced change is a mark on the token; the layer still lets the user log in with the new
    // PIN.
    EXPECT_EQ(zemlor_login(slot, "4321", CKU_USER, &tries), CKR_OK);
}

// After an administrator login C_SetPIN would take the user PIN as the administrator's and spend
// an administrator try; the layer refuses such a change and leaves both PINs and their tries.
TEST_F(TavrinTest, UserPinChangeUnderAnAdministratorLoginSpendsNoTry) {
    create("a", {"--label", "Alpha", "--user-pin", kUserPin, "--so-pin", kSoPin});
    ASSERT_EQ(zemlor_init(), CKR_OK);
    const CK_SLOT_ID slot = slotOf("Alpha");
    uint64_t tries = 0;
    ASSERT_EQ(zemlor_login(slot, kSoPin, CKU_SO, &tries), CKR_OK);
    // Sets the user PIN to the value it already had, so the login with kUserPin further down still
    // works.
    ASSERT_EQ(zemlor_Unblock_pin(slot, kUserPin, 0, &tries, 0, 0), CKR_OK);
    // Taken after the administrator login, as the value the refused changes are measured against.
    const uint64_t adminTries = info(slot).adminPinRetry;

    EXPECT_EQ(zemlor_change_pin(slot, kUserPin, "4321", CKU_USER, &tries, 0, 0),
              CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    EXPECT_EQ(info(slot).adminPinRetry, adminTries);
    zemlor_logout(slot);
    // The reverse case: with nobody logged in, C_SetPIN would work on the user PIN, so a change of
    // the administrator PIN is refused as well.
    EXPECT_EQ(zemlor_change_pin(slot, kSoPin, "87654321", CKU_SO, &tries, 0, 0),
              CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(zemlor_login(slot, kUserPin, CKU_USER, &tries), CKR_OK);
    zemlor_logout(slot);
    EXPECT_EQ(zemlor_login(slot, kSoPin, CKU_SO, &tries), CKR_OK);
    // Both logins succeed with the old PINs and the count is unchanged, so the two refusals
    // altered nothing.
    EXPECT_EQ(info(slot).adminPinRetry, adminTries);
}

TEST_F(TavrinTest, SignPinChangeAndUnblock) {
    create("a", {"--label", "Alpha", "--user-pin", kUserPin, "--so-pin", kSoPin, "--sign-pin",
                 kSignPin});
    ASSERT_EQ(zemlor_init(), CKR_OK);
    const CK_SLOT_ID slot = slotOf("Alpha");
    uint64_t tries = 0;
    ASSERT_EQ(zemlor_login(slot, kUserPin, CKU_USER, &tries), CKR_OK);
    EXPECT_EQ(zemlor_change_pin(slot, kSignPin, "777777", CKU_USER, &tries, 0, 1), CKR_OK);
    EXPECT_EQ(zemlor_getAuxiliaryPinAndStatus(slot) & 2, 0u);  // selection withdrawn
    // The user PIN is untouched; the sign PIN is the new one.
    zemlor_logout(slot);
    EXPECT_EQ(zemlor_login(slot, kUserPin, CKU_USER, &tries), CKR_OK);
    zemlor_logout(slot);
    // While the sign PIN is selected, a login as CKU_USER is checked against it and not against
    // the user PIN.
    ASSERT_EQ(zemlor_setUsingAuxiliaryPin(slot, 1), CKR_OK);
    EXPECT_EQ(zemlor_login(slot, "777777", CKU_USER, &tries), CKR_OK);
    // The selection is taken back before the next login, which would otherwise be compared with
    // the wrong PIN.
    ASSERT_EQ(zemlor_setUsingAuxiliaryPin(slot, 0), CKR_OK);
    zemlor_logout(slot);

    ASSERT_EQ(zemlor_login(slot, kSoPin, CKU_SO, &tries), CKR_OK);
    // The administrator sets a new sign PIN without giving the old one; the layer selects and
    // withdraws it within the call.
    EXPECT_EQ(zemlor_Unblock_pin(slot, "888888", 0, &tries, 0, 1), CKR_OK);
    zemlor_logout(slot);
    ASSERT_EQ(zemlor_setUsingAuxiliaryPin(slot, 1), CKR_OK);
    EXPECT_EQ(zemlor_login(slot, "888888", CKU_USER, &tries), CKR_OK);
    ASSERT_EQ(zemlor_setUsingAuxiliaryPin(slot, 0), CKR_OK);
    zemlor_logout(slot);
    // The user PIN has come through the sign PIN change and the unblock unaltered.
    EXPECT_EQ(zemlor_login(slot, kUserPin, CKU_USER, &tries), CKR_OK);
}

TEST_F(TavrinTest, PolicyKindsAndRecords) {
    create("full", {"--label", "Full", "--user-pin", "abC1", "--policy",
                    "user=" + hexOf(oneOfEachPolicy(1))});
    create("both",
           {"--label", "Both", "--user-pin", "abC1", "--so-pin", "abcD1234", "--policy",
            "user=" + hexOf(oneOfEachPolicy(1)), "--policy", "admin=" + hexOf(oneOfEachPolicy(2))});
    create("none", {"--label", "None", "--user-pin", kUserPin});
    ASSERT_EQ(zemlor_init(), CKR_OK);

    // The kind is 1 for the token with a user policy of form 1, 2 once an administrator policy of
    // form 2 is added, and 0 without a policy. It is reset before each call, so an earlier answer
    // cannot pass for a new one.
    uint8_t kind = 0;
    zemlor_UpdatePinPolicy(slotOf("Full"), &kind);
    EXPECT_EQ(kind, 1);
    PinPolicyRecord record{};
    zemlor_GetAppletPinPolicy(slotOf("Full"), 1, &record);
    // The stored form was 1, but this call hands the record out with form 0, while the other
    // values checked come through as stored.
    EXPECT_EQ(record.form, 0);
    EXPECT_EQ(record.maxSequenceValue, 8);
    EXPECT_EQ(record.oneOfEachMarker, 0x55);

    kind = 0;
    zemlor_UpdatePinPolicy(slotOf("Both"), &kind);
    EXPECT_EQ(kind, 2);
    kind = 0;
    zemlor_UpdatePinPolicy(slotOf("None"), &kind);
    EXPECT_EQ(kind, 0);

    unsigned char raw[22] = {};
    CK_ULONG length = sizeof raw;
    EXPECT_EQ(GetCardPinPolicy(slotOf("Both"), 0, raw, &length), CKR_OK);
    // The 2 is the form given to the administrator policy, so selector 0 returns that record and
    // not the user's.
    EXPECT_EQ(raw[0], 2);
    // The layer answers an unknown selector with -2; the cast gives it the unsigned type of CK_RV
    // for the comparison.
    EXPECT_EQ(GetCardPinPolicy(slotOf("Both"), 3, raw, &length), static_cast<CK_RV>(-2));
}

TEST_F(TavrinTest, InsertedTokenWakesTheSlotWait) {
    create("a", {"--label", "Alpha", "--user-pin", kUserPin});
    ASSERT_EQ(zemlor_init(), CKR_OK);
    CK_SLOT_ID slot = 0;
    // Starts as an error, so the check passes only if the wait itself answered CKR_OK.
    CK_RV rv = CKR_GENERAL_ERROR;
    std::thread watcher([&] { rv = zemlor_wait_slotEvent(-2, &slot); });
    // Gives the watcher time to enter the wait, so the new token arrives while it is waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    create("b", {"--label", "Beta", "--user-pin", kUserPin});
    watcher.join();
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_EQ(slot, slotOf("Beta"));
}

}  // namespace
