#include <atomic>
#include <future>
#include <thread>

#include "module_client.h"

namespace tavrin::test {
namespace {

using SlotEvents = ModuleTest;

struct Waited {
    CK_RV rv = CKR_GENERAL_ERROR;
    CK_SLOT_ID slot = 999;
};

std::future<Waited> WaitInThread(CK_FLAGS flags = 0) {
    return std::async(std::launch::async, [flags] {
        Waited w;
        w.rv = P11().C_WaitForSlotEvent(flags, &w.slot, nullptr);
        return w;
    });
}

TEST_F(SlotEvents, InsertionAndRemovalWakeAWaitingThread) {
    AddToken("a");
    Init();
    CK_SLOT_ID slot = 999;
    EXPECT_EQ(P11().C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

    auto inserted = WaitInThread(~CK_FLAGS{1});  // every flag but CKF_DONT_BLOCK
    ASSERT_EQ(inserted.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    AddToken("b");
    ASSERT_EQ(inserted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Waited w = inserted.get();
    EXPECT_EQ(w.rv, CKR_OK);
    EXPECT_EQ(w.slot, 1u);
    EXPECT_EQ(Slots(), (std::vector<CK_SLOT_ID>{0, 1}));

    auto removed = WaitInThread();
    ASSERT_EQ(unlink(PathOf("a").c_str()), 0);
    ASSERT_EQ(removed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    w = removed.get();
    EXPECT_EQ(w.rv, CKR_OK);
    EXPECT_EQ(w.slot, 0u);
    EXPECT_EQ(P11().C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT)
        << "each change is reported once";

    // A change seen by another call first is still reported to the next wait.
    AddToken("a");
    EXPECT_EQ(Slots(), (std::vector<CK_SLOT_ID>{0, 1}));
    ASSERT_EQ(P11().C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 0u);
}

TEST_F(SlotEvents, FinalizeReleasesAWaitingThread) {
    AddToken("a");
    Init();
    auto waiting = WaitInThread();
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    Fini();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "C_Finalize returned while the waiter was still inside";
    EXPECT_EQ(waiting.get().rv, CKR_CRYPTOKI_NOT_INITIALIZED);
    Init();
    EXPECT_EQ(Slots(), std::vector<CK_SLOT_ID>{0});
}

TEST_F(SlotEvents, CallsFromSeveralThreadsAtOnce) {
    AddToken("a", {.tries = 200});
    AddToken("b");
    Init();
    std::atomic<bool> stop{false};
    auto watcher = std::async(std::launch::async, [&] {
        int events = 0;
        while (!stop) {
            CK_SLOT_ID slot;
            CK_RV rv = P11().C_WaitForSlotEvent(0, &slot, nullptr);
            if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) break;
            if (rv == CKR_OK) ++events;
        }
        return events;
    });
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&, t] {
            CK_SESSION_HANDLE s = 0;
            if (P11().C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) !=
                CKR_OK)
                ++failures;
            for (int i = 0; i < 15; ++i) {
                CK_TOKEN_INFO ti;
                if (P11().C_GetTokenInfo(0, &ti) != CKR_OK) ++failures;
                CK_RV rv = Login(s, CKU_USER, t == 0 ? "1234" : "0000");
                if (rv != CKR_OK && rv != CKR_PIN_INCORRECT && rv != CKR_USER_ALREADY_LOGGED_IN)
                    ++failures;
                CardValue(0, CV_USER_PIN_TRIES);
                CK_ULONG n = 0;
                P11().C_FindObjectsInit(s, nullptr, 0);
                CK_OBJECT_HANDLE h[4];
                P11().C_FindObjects(s, h, 4, &n);
                P11().C_FindObjectsFinal(s);
            }
            P11().C_CloseSession(s);
        });
    }
    workers.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
            AddToken("c");
            unlink(PathOf("c").c_str());
        }
    });
    for (auto& w : workers) w.join();
    stop = true;
    Fini();
    EXPECT_EQ(watcher.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tavrin::test
