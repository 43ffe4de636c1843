#include "bridge/slot_watcher.h"

#include <gtest/gtest.h>
#include <time.h>

#include <thread>

#include "bridge/bridge_state.h"

namespace velanto::bridge {
namespace {

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Without a module every wait fails at once; the watcher must pause instead of spinning.
TEST(SlotWatcher, FailingWaitsDoNotSpin) {
    SlotWatcher watcher;
    const double before = ProcessCpuSeconds();
    watcher.Start();
    EXPECT_TRUE(SharedBridgeState().slotWatchRunning);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double used = ProcessCpuSeconds() - before;
    const auto stopAsked = std::chrono::steady_clock::now();
    watcher.Stop();
    watcher.Join();
    EXPECT_LT(used, 0.2) << "CPU seconds spent by the watcher in 1.5 s";
    // A pause in progress ends at once when the watcher is stopped.
    EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, std::chrono::milliseconds(500));
    EXPECT_FALSE(SharedBridgeState().slotWatchRunning);
}

}  // namespace
}  // namespace velanto::bridge
