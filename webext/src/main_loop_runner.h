#pragma once

#include <glib.h>

#include "bridge/task_runner.h"

namespace velanto::webext {

// The renderer thread's runner: the web process's main GLib context. Tasks are always
// queued, even when posted from the main thread itself, so a post never re-enters the caller.
class MainLoopTaskRunner final : public bridge::TaskRunner {
  public:
    explicit MainLoopTaskRunner(GMainContext* context);
    ~MainLoopTaskRunner() override;
    MainLoopTaskRunner(const MainLoopTaskRunner&) = delete;
    MainLoopTaskRunner& operator=(const MainLoopTaskRunner&) = delete;

    void PostTask(std::function<void()> task) override;

  private:
    GMainContext* context_;
};

// Runs release now when the calling thread may touch what context's thread owns (it owns
// the context, or nobody runs its loop), else queues it there. JavaScriptCore objects must
// not be released from other threads.
void releaseOnOwner(GMainContext* context, std::function<void()> release);

}  // namespace velanto::webext
