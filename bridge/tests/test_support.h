// A script runtime for tests: closures posted to the renderer run on the test's own thread
// while it pumps, and script functions record how they were called.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/client_v8_handler.h"
#include "bridge/script_context.h"
#include "bridge/script_value.h"
#include "bridge/task_runner.h"

namespace velanto::bridge::testing {

using namespace std::chrono_literals;

// The renderer thread's loop, run by the test thread.
class TestLoop : public TaskRunner {
  public:
    TestLoop() : owner_(std::this_thread::get_id()) {}

    void PostTask(std::function<void()> task) override {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(task));
        wake_.notify_all();
    }

    // Runs posted closures until pred holds or the time is up; answers pred().
    bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
        EXPECT_EQ(std::this_thread::get_id(), owner_);
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (pred()) return true;
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!wake_.wait_until(lock, end, [&] { return !queue_.empty(); })) return pred();
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    // Runs whatever arrives during the given time.
    void RunFor(std::chrono::milliseconds time) {
        RunUntil([] { return false; }, time);
    }

    std::thread::id owner() const { return owner_; }

  private:
    std::thread::id owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
};

class FakeMessenger : public Messenger {
  public:
    void SendOpenDirectory() override { ++requests; }
    void SendCertificateAttention(const std::string& fingerprint, const std::string& label,
                                  std::int64_t daysLeft) override {
        attention.push_back({fingerprint, label, daysLeft});
    }
    std::atomic<int> requests{0};
    struct Attention {
        std::string fingerprint, label;
        std::int64_t daysLeft;
    };
    std::vector<Attention> attention;  // renderer thread only
};

class FakeContext : public ScriptContext {
  public:
    explicit FakeContext(std::shared_ptr<TestLoop> loop) : loop_(std::move(loop)) {}
    std::shared_ptr<TaskRunner> GetTaskRunner() override {
        auto loop = loop_.lock();
        if (!loop) return nullptr;
        EXPECT_EQ(std::this_thread::get_id(), loop->owner()) << "context used off the renderer";
        return alive ? loop : nullptr;
    }
    std::shared_ptr<Messenger> GetMessenger() override { return messenger; }

    bool alive = true;
    std::shared_ptr<FakeMessenger> messenger = std::make_shared<FakeMessenger>();

  private:
    // Weak: the loop's queue may hold work that holds this context.
    std::weak_ptr<TestLoop> loop_;
};

// A page function: records each call's arguments; calls and releases must happen on the
// renderer thread.
class RecordingFunction : public ScriptFunction {
  public:
    explicit RecordingFunction(std::thread::id renderer) : renderer_(renderer) {}
    ~RecordingFunction() override {
        EXPECT_EQ(std::this_thread::get_id(), renderer_) << "function released off the renderer";
    }
    ScriptValue Call(const ScriptValueList& arguments) override {
        EXPECT_EQ(std::this_thread::get_id(), renderer_) << "function called off the renderer";
        calls.push_back(arguments);
        return ScriptValue();
    }
    std::vector<ScriptValueList> calls;

  private:
    std::thread::id renderer_;
};

inline std::vector<std::string> Keys(const ScriptValue& object) {
    std::vector<std::string> keys;
    for (const auto& member : object.AsObject()) keys.push_back(member.first);
    return keys;
}

inline ScriptValue Num(double n) {
    return ScriptValue::Number(n);
}
inline ScriptValue Str(std::string s) {
    return ScriptValue::String(std::move(s));
}

}  // namespace velanto::bridge::testing
