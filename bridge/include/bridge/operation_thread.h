// The thread "CARD_OPERATIONS": runs posted work one item at a time in posting order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/task_runner.h"

namespace velanto::bridge {

class OperationThread {
  public:
    explicit OperationThread(std::string name = "CARD_OPERATIONS");
    // Stops as Stop() does.
    ~OperationThread();

    OperationThread(const OperationThread&) = delete;
    OperationThread& operator=(const OperationThread&) = delete;

    // Posts to this thread; work posted after Stop() is dropped.
    std::shared_ptr<TaskRunner> GetTaskRunner();

    // Drops the queued items (destroyed on the calling thread); the running one finishes and
    // later posts are taken again.
    void DropQueued();

    // Lets the running item finish, joins the thread and drops the queued items, which are
    // destroyed on the calling thread. Safe to call more than once.
    void Stop();

  private:
    struct Queue;
    void Run();

    std::shared_ptr<Queue> queue_;
    std::thread thread_;
    std::string name_;
};

}  // namespace velanto::bridge
