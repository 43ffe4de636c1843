// The layer against SoftHSM2, a module that no one here wrote: standard
// information only, logins, PIN change, unblock, and a slot wait that the
// module cannot block in.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "layer_test_support.h"

using namespace cardtest;

namespace {

// Runs the layer against an installed SoftHSM2, with fresh tokens for each test. SetUp writes a
// private configuration, initialises two tokens with SoftHSM2's own tool, starts the layer and
// finds the slot of "Velanto A" by its label. The tests then check results and not call records,
// often by logging in with the old or new PIN. The last one runs a slot wait in a second thread
// and ends it by finalising the layer.
constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kUserPin = "123456";
constexpr const char* kSoPin = "87654321";

class SoftHsmTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A machine without the library gets a skipped suite and not a row of failures.
        if (access(kSoftHsm, R_OK) != 0) GTEST_SKIP() << "SoftHSM2 is not installed";
    }

    void SetUp() override {
        std::filesystem::create_directories(dir.file("tokens"));
        std::ofstream(dir.file("softhsm2.conf"))
            << "directories.tokendir = " << dir.file("tokens") << "\n"
            << "objectstore.backend = file\nlog.level = ERROR\n";
        // Must be set before the tool runs and before zemlor_init: the tool inherits it and the
        // module reads it in this process, so both work on the same token folder.
        setenv("SOFTHSM2_CONF", dir.file("softhsm2.conf").c_str(), 1);
        for (const char* label : {"Velanto A", "Velanto B"})
            ASSERT_EQ(runTool({"softhsm2-util", "--init-token", "--free", "--label", label, "--pin",
                               kUserPin, "--so-pin", kSoPin}),
                      0);
        useConfig(dir.file("libconf"), std::string("module: ") + kSoftHsm + "\n");
        ASSERT_EQ(zemlor_init(), CKR_OK);
        int32_t count = 0;
        ASSERT_EQ(zemlor_getReaderList(&count, nullptr), CKR_OK);
        ASSERT_GE(count, 2);
        // Room for 16 entries; the count that comes back then cuts the list to those filled in.
        entries.resize(16);
        ASSERT_EQ(zemlor_getReaderList(&count, entries.data()), CKR_OK);
        entries.resize(count);
        // SoftHSM2 chooses the slot numbers itself when a token is initialised, so the slot has to
        // be looked up by label. A value still 0 afterwards means it was not found.
        for (const SlotEntry& e : entries)
            if (std::strcmp(e.tokenName, "Velanto A") == 0) slot = e.slotID;
        ASSERT_NE(slot, 0u);
    }

    void TearDown() override {
        zemlor_fini();
        unsetenv("BN_LIBCONF");
        unsetenv("SOFTHSM2_CONF");
    }

    CK_RV login(const char* pin, CK_USER_TYPE type, uint64_t* tries = nullptr) {
        // Gives the layer a valid place for the count when a test does not care about it.
        uint64_t ignored = 0;
        return zemlor_login(slot, pin, type, tries ? tries : &ignored);
    }

    TempFolder dir;
    std::vector<SlotEntry> entries;
    CK_SLOT_ID slot = 0;
};

TEST_F(SoftHsmTest, SlotListShowsBothTokensAndTheSpareSlot) {
    // SoftHSM2 counts its uninitialised spare slot as a token present.
    ASSERT_EQ(entries.size(), 3u);
    std::vector<std::string> names;
    for (const SlotEntry& e : entries)
        names.push_back(std::string(e.tokenName, strnlen(e.tokenName, 32)));
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("Velanto A", "Velanto B", ::testing::_));
    for (const SlotEntry& e : entries) EXPECT_GT(std::strlen(e.slotName), 0u);
}

TEST_F(SoftHsmTest, TokenInformationIsTheStandardOneOnly) {
    TokenSummary summary{};
    ASSERT_EQ(zemlor_get_tokenInfo(slot, &summary), CKR_OK);
    EXPECT_STREQ(summary.tokenName, "Velanto A");
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with "v".
    EXPECT_EQ(std::string(summary.firmwareVersion).rfind("v", 0), 0u);
    EXPECT_NE(std::string(summary.firmwareVersion).find('.'), std::string::npos);
    EXPECT_STREQ(summary.manufacturer, "SoftHSM project");
    EXPECT_EQ(std::string(summary.model).rfind("SoftHSM", 0), 0u) << summary.model;
    // The text must agree with the numbers: major 2 and minor 6 would read "v2.6".
    EXPECT_EQ(summary.firmwareVersion, "v" + std::to_string(summary.firmwareVersionNumber.major) +
                                           "." +
                                           std::to_string(summary.firmwareVersionNumber.minor));
    EXPECT_GT(strnlen(summary.serialNumber, 16), 0u);
    EXPECT_TRUE(summary.hasUserPIN);
    EXPECT_FALSE(summary.hasSignPIN);
    // The token does have an SO PIN, set by the tool, but the layer does not report it from
    // standard information.
    EXPECT_FALSE(summary.hasAdminPIN);
    EXPECT_EQ(summary.hasBio, 0);
    EXPECT_EQ(summary.bioTypeFlags, 0u);
    uint8_t kind = 0;
    zemlor_UpdatePinPolicy(slot, &kind);
    EXPECT_EQ(kind, 0);
}

TEST_F(SoftHsmTest, UserAndSoLoginLogoutAndWrongPin) {
    EXPECT_EQ(login(kUserPin, CKU_USER), CKR_OK);
    EXPECT_EQ(zemlor_logout(slot), CKR_OK);
    EXPECT_EQ(login(kSoPin, CKU_SO), CKR_OK);
    EXPECT_EQ(zemlor_logout(slot), CKR_OK);
    uint64_t tries = 77;
    EXPECT_EQ(login("000000", CKU_USER, &tries), CKR_PIN_INCORRECT);
    EXPECT_EQ(tries, 0u);  // no card values: nothing known about the tries
    // A failed login must not get in the way of the next logout and login.
    EXPECT_EQ(zemlor_logout(slot), CKR_OK);
    EXPECT_EQ(login(kUserPin, CKU_USER), CKR_OK);
}

TEST_F(SoftHsmTest, PinChangesWithAndWithoutLogin) {
    uint64_t tries = 0;
    EXPECT_EQ(zemlor_change_pin(slot, "000000", "222222", CKU_USER, &tries, 0, 0),
              CKR_PIN_INCORRECT);
    EXPECT_EQ(zemlor_change_pin(slot, kUserPin, "222222", CKU_USER, &tries, 0, 0), CKR_OK);
    EXPECT_EQ(login("222222", CKU_USER), CKR_OK);
    EXPECT_EQ(zemlor_logout(slot), CKR_OK);

    EXPECT_EQ(login(kSoPin, CKU_SO), CKR_OK);
    // The SO PIN can be changed only under an SO login, while the user PIN above was changed
    // without one.
    EXPECT_EQ(zemlor_change_pin(slot, kSoPin, "11112222", CKU_SO, &tries, 0, 0), CKR_OK);
    EXPECT_EQ(zemlor_logout(slot), CKR_OK);
    EXPECT_EQ(login("11112222", CKU_SO), CKR_OK);
}

TEST_F(SoftHsmTest, SoUnblocksTheUserPin) {
    EXPECT_EQ(login(kSoPin, CKU_SO), CKR_OK);
    uint64_t tries = 5;
    EXPECT_EQ(zemlor_Unblock_pin(slot, "333333", 0, &tries, 0, 0), CKR_OK);
    EXPECT_EQ(tries, 0u);
    EXPECT_EQ(zemlor_logout(slot), CKR_OK);
    EXPECT_EQ(login("333333", CKU_USER), CKR_OK);
    EXPECT_EQ(zemlor_logout(slot), CKR_OK);
    // The unblock replaced the PIN, so the first one no longer opens the token.
    EXPECT_EQ(login(kUserPin, CKU_USER), CKR_PIN_INCORRECT);
}

TEST_F(SoftHsmTest, WaitingWatcherStaysIdleAndFiniEndsIt) {
    std::atomic<bool> done{false};
    double cpu = -1;
    CK_RV result = CKR_OK;
    std::thread watcher([&] {
        const double start = threadCpuSeconds();
        // The loop goes on after each CKR_OK, so real slot events do not end it; any other code
        // does, and that code stays in result.
        CK_SLOT_ID event = 0;
        // As the slot watcher does: wait again until the layer is finalised.
        while ((result = zemlor_wait_slotEvent(-2, &event)) == CKR_OK) event = 0;
        // The time is that of the calling thread, so it has to be taken inside the watcher.
        cpu = threadCpuSeconds() - start;
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_FALSE(done);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(zemlor_fini(), CKR_OK);
    // result and cpu are plain variables, so they may be read only after the join.
    watcher.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_EQ(result, CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_GE(cpu, 0.0);
    // A wait that spun would use close to 5 seconds of CPU time here; 0.2 allows about 4 percent.
    // The starting value -1 fails the check above if the watcher never stored a time.
    EXPECT_LT(cpu, 0.2);
    RecordProperty("watcher_cpu_seconds", std::to_string(cpu));
    std::printf("watcher CPU time over 5 idle seconds: %.4f s\n", cpu);
}

}  // namespace
