#include "bridge/slot_watcher.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

#include "bridge/bridge_state.h"
#include "cardlayer/zemlor.h"

namespace velanto::bridge {

struct SlotWatcher::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    bool finished = false;
};

SlotWatcher::~SlotWatcher() {
    Stop();
    Join();
}

void SlotWatcher::Start() {
    if (thread_.joinable()) return;
    shared_ = std::make_shared<Shared>();
    // Set before the thread exists, so that a Stop() right after Start() is not undone.
    SharedBridgeState().slotWatchRunning = true;
    thread_ = std::thread(Run, shared_);
}

void SlotWatcher::Stop() {
    SharedBridgeState().slotWatchRunning = false;
    if (!shared_) return;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
    shared_->changed.notify_all();
}

void SlotWatcher::Join(std::chrono::milliseconds timeout) {
    if (!thread_.joinable()) return;
    bool finished;
    {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        finished = shared_->changed.wait_for(lock, timeout, [&] { return shared_->finished; });
    }
    if (finished) {
        thread_.join();
    } else {
        thread_.detach();  // it holds its own share of the state and ends after its wait
    }
    shared_.reset();
}

void SlotWatcher::Run(std::shared_ptr<Shared> shared) {
    pthread_setname_np(pthread_self(), "SLOT_WATCHER");
    BridgeState& state = SharedBridgeState();
    auto stopping = [&] {
        std::lock_guard<std::mutex> lock(shared->mutex);
        return shared->stop || !state.slotWatchRunning;
    };
    std::chrono::milliseconds backoff = kFirstBackoff;
    auto lastPost = std::chrono::steady_clock::now() - kEventGap;
    while (!stopping()) {
        CK_SLOT_ID slot = 0;
        // -2: every flag but CKF_DONT_BLOCK, so the wait blocks until a slot changes.
        const CK_RV rv = zemlor_wait_slotEvent(-2, &slot);
        if (stopping()) break;
        if (rv == CKR_OK) {
            backoff = kFirstBackoff;
            // Events faster than one a gap wait for the rest of it and go together, each
            // slot once: a module that answers at once costs no more than polling does.
            std::vector<CK_SLOT_ID> slots{slot};
            const auto due = lastPost + kEventGap;
            if (std::chrono::steady_clock::now() < due) {
                {
                    std::unique_lock<std::mutex> lock(shared->mutex);
                    shared->changed.wait_until(lock, due, [&] { return shared->stop; });
                }
                if (stopping()) break;
                for (int i = 0; i < kMostCoalesced; ++i) {
                    CK_SLOT_ID more = 0;
                    if (zemlor_wait_slotEvent(static_cast<int32_t>(CKF_DONT_BLOCK), &more) !=
                        CKR_OK)
                        break;
                    if (std::find(slots.begin(), slots.end(), more) == slots.end())
                        slots.push_back(more);
                }
            }
            state.ClearBusyFlags();
            for (CK_SLOT_ID changed : slots) {
                state.SlotChanged(changed);
                state.PostSlotEvent(changed);
            }
            lastPost = std::chrono::steady_clock::now();
            continue;
        }
        // A wait that fails at once would otherwise spin; pause, longer each time.
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->changed.wait_for(lock, backoff, [&] { return shared->stop; });
        backoff = std::min(backoff * 2, kMaxBackoff);
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->finished = true;
    shared->changed.notify_all();
}

}  // namespace velanto::bridge
