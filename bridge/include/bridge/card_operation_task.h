// Background card work: the card phase runs on the operation thread, the delivery phase
// (script values and the page's callback) on the renderer thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bridge/bridge_state.h"
#include "bridge/script_context.h"
#include "bridge/script_value.h"
#include "bridge/task_runner.h"

namespace velanto::bridge {

class CardOperationTask {
  public:
    // The card work, run on the operation thread; its answer is the callback's first argument.
    using Work = std::function<std::int32_t()>;
    // Run on the renderer thread with the arguments so far (the code): appends the rest.
    // context is the calling page's; live tells whether the page is still there to hear it.
    using Deliver =
        std::function<void(ScriptValueList& arguments, ScriptContext* context, bool live)>;

    CardOperationTask(Work work, Deliver deliver);
    ~CardOperationTask();

    // Renderer thread only. The context's runner is taken here; the delivery goes back to it.
    void setCallback(std::shared_ptr<ScriptFunction> callback);
    void setTopV8Context(std::shared_ptr<ScriptContext> context);
    // Where the task goes back when its context has no runner: only to be released there.
    void setRendererRunner(std::shared_ptr<TaskRunner> runner) {
        rendererRunner_ = std::move(runner);
    }
    // The busy flag the request took; released when its answer has been delivered or when
    // the task goes without delivering.
    void holdBusy(std::unique_ptr<BusyClaim> claim) { busy_ = std::move(claim); }

    // Runs the phase the task is in; the task then travels on by itself (the card phase posts
    // it to the renderer runner). Pass the only reference.
    static void Execute(std::shared_ptr<CardOperationTask> task);

    // Wraps the task for a runner's queue.
    static std::function<void()> AsClosure(std::shared_ptr<CardOperationTask> task);

  private:
    void CardPhase();
    void DeliveryPhase();

    bool delivering_ = false;
    std::int32_t result_ = 0;
    Work work_;
    Deliver deliver_;
    std::shared_ptr<ScriptContext> context_;
    std::shared_ptr<TaskRunner> contextRunner_;
    std::shared_ptr<TaskRunner> rendererRunner_;
    std::shared_ptr<ScriptFunction> callback_;
    std::unique_ptr<BusyClaim> busy_;
};

// Runs a script callback on the renderer thread: slot events (10) and the directory answer (9).
class V8HandlerTask {
  public:
    enum Operation : std::int32_t { kDirectoryAnswer = 9, kSlotEvent = 10 };

    void setOperation(std::int32_t operation) { operation_ = operation; }
    void setTopV8Context(std::shared_ptr<ScriptContext> context) { context_ = std::move(context); }
    void setCallback(std::shared_ptr<ScriptFunction> callback) { callback_ = std::move(callback); }
    void setSlotID(std::uint64_t slot) { slot_ = slot; }
    void setChosenDirectory(std::string path) { chosenDirectory_ = std::move(path); }
    const std::string& chosenDirectory() const { return chosenDirectory_; }

    // Renderer thread. Not reset afterwards: running it again uses the current fields.
    void Execute();

  private:
    std::int32_t operation_ = 0;
    std::shared_ptr<ScriptContext> context_;
    std::shared_ptr<ScriptFunction> callback_;
    std::uint64_t slot_ = 0;
    std::string chosenDirectory_;
};

}  // namespace velanto::bridge
