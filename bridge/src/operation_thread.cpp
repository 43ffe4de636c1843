/*
 * Runs posted closures one at a time on a single named thread, in the order they were posted. The
 * queue sits in a shared block that the task runners hold weakly, so a runner may outlive the
 * owner, and what it posts then is dropped. Stopping discards what is queued and waits for the
 * closure in progress.
 */
#include "bridge/operation_thread.h"

#include <pthread.h>

namespace velanto::bridge {

struct OperationThread::Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> items;
    bool stopping = false;
};

namespace {

class QueueRunner : public TaskRunner {
  public:
    explicit QueueRunner(std::function<bool(std::function<void()>&)> push)
        : push_(std::move(push)) {}
    void PostTask(std::function<void()> task) override { push_(task); }

  private:
    std::function<bool(std::function<void()>&)> push_;
};

}  // namespace

OperationThread::OperationThread(std::string name)
    : queue_(std::make_shared<Queue>()), name_(std::move(name)) {
    thread_ = std::thread([this] { Run(); });
}

OperationThread::~OperationThread() {
    Stop();
}

std::shared_ptr<TaskRunner> OperationThread::GetTaskRunner() {
    std::weak_ptr<Queue> weak = queue_;
    // Taken by reference, so a refused task stays with PostTask and is destroyed there, after the
    // lock is released.
    return std::make_shared<QueueRunner>([weak](std::function<void()>& task) {
        auto queue = weak.lock();
        if (!queue) return false;
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (queue->stopping) return false;  // dropped where it was posted
        queue->items.push_back(std::move(task));
        queue->wake.notify_one();
        return true;
    });
}

void OperationThread::Run() {
    // Linux keeps at most 15 characters of a thread name.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    auto queue = queue_;
    for (;;) {
        std::function<void()> item;
        {
            std::unique_lock<std::mutex> lock(queue->mutex);
            queue->wake.wait(lock, [&] { return queue->stopping || !queue->items.empty(); });
            // Tested before the items, so nothing still queued runs after a stop.
            if (queue->stopping) return;
            item = std::move(queue->items.front());
            queue->items.pop_front();
        }
        // Runs without the lock, so a closure may itself post.
        item();
        item = nullptr;
    }
}

void OperationThread::DropQueued() {
    // Declared outside the locked block: the closures are destroyed after the unlock, and a
    // destructor that posts again cannot deadlock.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(queue_->mutex);
        dropped.swap(queue_->items);
    }
}

void OperationThread::Stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(queue_->mutex);
        queue_->stopping = true;
        dropped.swap(queue_->items);
        queue_->wake.notify_all();
    }
    // A thread cannot join itself, so a call from inside a closure skips the wait.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    // dropped goes out of scope here, on the caller's thread.
}

}  // namespace velanto::bridge
