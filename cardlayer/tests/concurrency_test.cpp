// The three threads that meet the layer, at once, against the stand-in
// module: PIN operations, token information and the slot wait; then
// zemlor_fini while the wait is still pending.
#include <atomic>
#include <chrono>
#include <thread>

#include "layer_test_support.h"

using namespace cardtest;

namespace {

// Three threads share one slot: one logs in and changes the PIN back and forth, one reads token
// information and the reader list, and one blocks in the slot wait. The main thread lets them
// overlap, adds a second token to raise an event, and then stops the first two through a flag. The
// third is released only by zemlor_fini, so it has to be joined after that call.
TEST(ConcurrencyTest, PinOperationsTokenInformationAndSlotWaitTogether) {
    TempFolder dir;
    const std::string tokens = dir.file("tokens");
    std::filesystem::create_directories(tokens);
    setenv("TAVRIN_TOKEN_DIR", tokens.c_str(), 1);
    useConfig(dir.file("libconf"), std::string("lib: ") + CARDLAYER_STAGE_LIBDIR + "\n");
    ASSERT_EQ(runTool({CARDLAYER_TAVRIN_TOKEN, "create", tokens + "/a", "--label", "Alpha",
                       "--user-pin", "1234", "--so-pin", "12345678", "--sign-pin", "654321"}),
              0);
    ASSERT_EQ(zemlor_init(), CKR_OK);
    const CK_SLOT_ID slot = 0;

    std::atomic<bool> stop{false};
    std::atomic<int> pinRounds{0}, infoRounds{0}, events{0};
    // Not atomic: only the watcher writes it, and the main thread reads it after the join.
    CK_RV waitEnd = CKR_OK;

    std::thread pins([&] {
        for (int i = 0; !stop; ++i) {
            uint64_t tries = 0;
            // Even rounds change 1234 to 5678 and odd rounds change it back, so each round logs in
            // with the PIN that the one before has set.
            const char* from = i % 2 ? "5678" : "1234";
            const char* to = i % 2 ? "1234" : "5678";
            EXPECT_EQ(zemlor_login(slot, from, CKU_USER, &tries), CKR_OK);
            EXPECT_EQ(zemlor_change_pin(slot, from, to, CKU_USER, &tries, 0, 0), CKR_OK);
            EXPECT_EQ(zemlor_logout(slot), CKR_OK);
            uint8_t kind = 0;
            zemlor_UpdatePinPolicy(slot, &kind);
            PinPolicyRecord record{};
            zemlor_GetAppletPinPolicy(slot, 1, &record);
            EXPECT_EQ(zemlor_GetRemainingtries(slot, 1, &tries), CKR_OK);
            ++pinRounds;
        }
    });
    std::thread info([&] {
        while (!stop) {
            TokenSummary summary{};
            EXPECT_EQ(zemlor_get_tokenInfo(slot, &summary), CKR_OK);
            EXPECT_STREQ(summary.tokenName, "Alpha");
            int32_t count = 0;
            SlotEntry entries[16];
            zemlor_getReaderList(&count, entries);
            ++infoRounds;
        }
    });
    std::thread watcher([&] {
        CK_SLOT_ID event = 0;
        while ((waitEnd = zemlor_wait_slotEvent(-2, &event)) == CKR_OK) {
            ++events;
            event = 0;
        }
    });

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Goes on once both threads have done 20 rounds, or after three seconds on a slow machine.
    while (std::chrono::steady_clock::now() < until && (pinRounds < 20 || infoRounds < 20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A new token in the watched folder should give the watcher its event.
    ASSERT_EQ(runTool({CARDLAYER_TAVRIN_TOKEN, "create", tokens + "/b", "--label", "Beta",
                       "--user-pin", "1234"}),
              0);
    const auto eventBy = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (events == 0 && std::chrono::steady_clock::now() < eventBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    pins.join();
    info.join();

    EXPECT_EQ(zemlor_fini(), CKR_OK);  // the watcher is still waiting in the module
    watcher.join();
    EXPECT_GT(pinRounds, 0);
    EXPECT_GT(infoRounds, 0);
    EXPECT_GE(events, 1);
    // The wait must end with the code for a closed module, not with an invented event.
    EXPECT_EQ(waitEnd, CKR_CRYPTOKI_NOT_INITIALIZED);
    unsetenv("BN_LIBCONF");
    unsetenv("TAVRIN_TOKEN_DIR");
}

}  // namespace
