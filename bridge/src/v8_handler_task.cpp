#include <exception>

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
        callback_->Call(arguments);
    } catch (const std::exception&) {
    }
}

}  // namespace velanto::bridge
