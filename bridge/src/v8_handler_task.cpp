#include "bridge/card_operation_task.h"

namespace velanto::bridge {

void V8HandlerTask::Execute() {
    if (!context_ || !context_->GetTaskRunner()) return;
    ScriptValueList arguments;
    if (operation_ == kDirectoryAnswer) {
        arguments.push_back(ScriptValue::String(chosenDirectory_));
    } else if (operation_ == kSlotEvent) {
        arguments.push_back(SlotIdValue(slot_));
    }
    if (!callback_) return;
    try {
        callback_->Notify(arguments);
    } catch (...) {
        // The page's function failed; nothing reaches the page as an exception.
    }
}

}  // namespace velanto::bridge
