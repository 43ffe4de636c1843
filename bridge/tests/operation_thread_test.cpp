#include "bridge/operation_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace velanto::bridge {
namespace {

using namespace std::chrono_literals;

TEST(OperationThread, RunsPostedWorkInOrderOnANamedThread) {
    OperationThread thread;
    std::vector<int> order;
    std::string name;
    std::promise<void> done;
    auto runner = thread.GetTaskRunner();
    runner->PostTask([&] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
    });
    for (int i = 0; i < 50; ++i) runner->PostTask([&order, i] { order.push_back(i); });
    runner->PostTask([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(name, "CARD_OPERATIONS");
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

// A queued item's captures record where they are destroyed.
struct DestroyedOn {
    std::thread::id* where;
    ~DestroyedOn() {
        if (where) *where = std::this_thread::get_id();
    }
};

TEST(OperationThread, StopFinishesTheRunningItemAndDropsTheQueue) {
    OperationThread thread;
    auto runner = thread.GetTaskRunner();
    std::promise<void> started;
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> queuedRan{false};
    std::thread::id droppedOn;
    runner->PostTask([&] {
        started.set_value();
        while (!release) std::this_thread::sleep_for(1ms);
        finished = true;
    });
    auto marker = std::make_shared<DestroyedOn>(DestroyedOn{&droppedOn});
    runner->PostTask([&queuedRan, marker] { queuedRan = true; });
    marker.reset();
    started.get_future().wait();

    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        release = true;
    });
    thread.Stop();
    releaser.join();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(queuedRan);
    EXPECT_EQ(droppedOn, std::this_thread::get_id());

    bool late = false;
    runner->PostTask([&late] { late = true; });
    thread.Stop();
    EXPECT_FALSE(late);
}

}  // namespace
}  // namespace velanto::bridge
