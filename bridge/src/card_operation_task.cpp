#include "bridge/card_operation_task.h"

#include <new>

#include "cardlayer/zemlor.h"

namespace velanto::bridge {

CardOperationTask::CardOperationTask(Work work, Deliver deliver)
    : work_(std::move(work)), deliver_(std::move(deliver)) {}

CardOperationTask::~CardOperationTask() = default;

void CardOperationTask::setCallback(std::shared_ptr<ScriptFunction> callback) {
    callback_ = std::move(callback);
}

void CardOperationTask::setTopV8Context(std::shared_ptr<ScriptContext> context) {
    context_ = std::move(context);
    contextRunner_ = context_ ? context_->GetTaskRunner() : nullptr;
}

std::function<void()> CardOperationTask::AsClosure(std::shared_ptr<CardOperationTask> task) {
    return [task = std::move(task)]() mutable { Execute(std::move(task)); };
}

void CardOperationTask::Execute(std::shared_ptr<CardOperationTask> task) {
    if (!task) return;
    if (!task->delivering_) {
        task->CardPhase();
        task->delivering_ = true;
        std::shared_ptr<TaskRunner> back =
            task->contextRunner_ ? task->contextRunner_ : task->rendererRunner_;
        // Without a runner the result is dropped here.
        if (back) back->PostTask(AsClosure(std::move(task)));
        return;
    }
    task->DeliveryPhase();
}

void CardOperationTask::CardPhase() {
    CK_RV rv = CKR_OK;
    try {
        result_ = work_ ? work_() : 0;
        return;
    } catch (const std::bad_alloc&) {
        rv = CKR_HOST_MEMORY;
    } catch (...) {
        rv = CKR_GENERAL_ERROR;
    }
    result_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(rv));
}

void CardOperationTask::DeliveryPhase() {
    // The busy flag is free again once this phase is left, by whatever way.
    std::unique_ptr<BusyClaim> busy = std::move(busy_);
    // A context that is gone gets nothing, but the bookkeeping of the delivery still happens.
    const bool live = context_ && context_->GetTaskRunner();
    ScriptValueList arguments;
    arguments.push_back(ScriptValue::Number(result_));
    try {
        if (deliver_) deliver_(arguments, context_.get(), live);
        // Free before the page hears back, so that its callback may ask again at once.
        busy.reset();
        if (live && callback_) callback_->Notify(arguments);
    } catch (...) {
        // A failure while building the answer leaves the page without it, never with a throw.
    }
    // What the request held (its secrets among them) goes here, on the renderer thread.
    deliver_ = nullptr;
    work_ = nullptr;
}

}  // namespace velanto::bridge
