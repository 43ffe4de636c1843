// Posting work to a thread's loop. The renderer thread's runner is given by the engine
// adapter (it maps PostTask to its main loop); the operation thread has one of its own.
#pragma once

#include <functional>
#include <memory>

namespace velanto::bridge {

class TaskRunner {
  public:
    virtual ~TaskRunner() = default;
    // Runs task later, once, on the runner's thread. Callable from any thread; the task and
    // what it captures are destroyed on the runner's thread after it ran.
    virtual void PostTask(std::function<void()> task) = 0;
};

}  // namespace velanto::bridge
