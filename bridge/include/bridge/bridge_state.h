// Process-wide state shared by the dispatcher, the tasks and the slot watcher, which run on
// three threads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "bridge/task_runner.h"

namespace velanto::bridge {

class V8HandlerTask;

struct BridgeState {
    // A request of the kind is accepted and its answer is not yet delivered.
    std::atomic<bool> tokenInfoBusy{false};
    std::atomic<bool> certificateListBusy{false};
    // The slot watcher keeps waiting for events.
    std::atomic<bool> slotWatchRunning{false};

    // The page's slot-event function and the renderer runner it is delivered on.
    void SetSlotEventTarget(std::shared_ptr<V8HandlerTask> task,
                            std::shared_ptr<TaskRunner> runner);
    // Posts a slot event to the registered function, if any; answers whether it was posted.
    bool PostSlotEvent(unsigned long long slot);
    void ClearBusyFlags();

    // The import file the card layer holds opened is let go by the native side itself: when
    // its import ends, whatever the answer, and when its slot changes (the token went away)
    // while no import writes; an import under way ends on its own and then lets it go.
    void ImportFileReadFor(unsigned long long slot);
    void ImportBegins();
    void ImportEnded();
    // The page's release, which also stops a read or an import under way.
    void ReleaseImport();
    void SlotChanged(unsigned long long slot);

  private:
    std::mutex mutex_;
    std::mutex importMutex_;
    bool importHeld_ = false;
    bool importWriting_ = false;
    unsigned long long importSlot_ = 0;
    std::shared_ptr<V8HandlerTask> slotEventTask_;
    std::shared_ptr<TaskRunner> slotEventRunner_;
};

BridgeState& SharedBridgeState();

// Holds one busy flag for a request: clears it when it goes, however the request ends
// (answered, dropped unsent, dropped with the operation thread's queue, or failed while its
// answer was built), so that no later request of the kind is refused for good.
class BusyClaim {
  public:
    explicit BusyClaim(std::atomic<bool>& flag) : flag_(&flag) {}
    ~BusyClaim() { *flag_ = false; }
    BusyClaim(const BusyClaim&) = delete;
    BusyClaim& operator=(const BusyClaim&) = delete;

  private:
    std::atomic<bool>* flag_;
};

}  // namespace velanto::bridge
