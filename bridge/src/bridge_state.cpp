#include "bridge/bridge_state.h"

#include "bridge/card_operation_task.h"
#include "cardlayer/zemlor_certs.h"

namespace velanto::bridge {

void BridgeState::SetSlotEventTarget(std::shared_ptr<V8HandlerTask> task,
                                     std::shared_ptr<TaskRunner> runner) {
    std::shared_ptr<V8HandlerTask> oldTask;
    std::shared_ptr<TaskRunner> oldRunner;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        oldTask = std::exchange(slotEventTask_, std::move(task));
        oldRunner = std::exchange(slotEventRunner_, std::move(runner));
    }
    // The old task (and the script function it holds) is released here, on the caller's
    // thread, which is the renderer thread.
}

bool BridgeState::PostSlotEvent(unsigned long long slot) {
    std::shared_ptr<V8HandlerTask> task;
    std::shared_ptr<TaskRunner> runner;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        task = slotEventTask_;
        runner = slotEventRunner_;
    }
    if (!task || !runner) return false;
    // The fields are set on the renderer thread, so a new registration never races this event;
    // the closure holds the watcher's only extra reference and is destroyed on that thread.
    runner->PostTask([task = std::move(task), slot]() {
        task->setOperation(V8HandlerTask::kSlotEvent);
        task->setSlotID(slot);
        task->Execute();
    });
    return true;
}

void BridgeState::ClearBusyFlags() {
    tokenInfoBusy = false;
    certificateListBusy = false;
}

void BridgeState::ImportFileReadFor(unsigned long long slot) {
    std::lock_guard<std::mutex> lock(importMutex_);
    importHeld_ = true;
    importSlot_ = slot;
}

void BridgeState::ImportBegins() {
    std::lock_guard<std::mutex> lock(importMutex_);
    importWriting_ = true;
}

void BridgeState::ImportEnded() {
    std::lock_guard<std::mutex> lock(importMutex_);
    importWriting_ = false;
    importHeld_ = false;
    zemlor_FinalImportCert();
}

void BridgeState::ReleaseImport() {
    std::lock_guard<std::mutex> lock(importMutex_);
    importHeld_ = false;
    zemlor_FinalImportCert();
}

void BridgeState::SlotChanged(unsigned long long slot) {
    std::lock_guard<std::mutex> lock(importMutex_);
    if (!importHeld_ || importWriting_ || slot != importSlot_) return;
    importHeld_ = false;
    // Also stops a read of the file under way for that token.
    zemlor_FinalImportCert();
}

BridgeState& SharedBridgeState() {
    static BridgeState state;
    return state;
}

}  // namespace velanto::bridge
