// Waits in the card layer for token insertions and removals and hands each to the page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace velanto::bridge {

class SlotWatcher {
  public:
    SlotWatcher() = default;
    ~SlotWatcher();  // as Stop() then Join()

    // Starts the waiting thread (the card layer must be initialised).
    void Start();
    // Asks the thread to end after its current wait; a back-off pause ends at once.
    void Stop();
    // Waits for the thread after the card layer released its wait (zemlor_fini). A thread
    // still stuck in a module after the timeout is left to end on its own.
    void Join(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Pause after a wait that failed: doubles from the first value up to the last.
    static constexpr std::chrono::milliseconds kFirstBackoff{50};
    static constexpr std::chrono::milliseconds kMaxBackoff{1000};
    // Least time between two deliveries of slot events, and the most non-blocking waits
    // that gather the events that came meanwhile.
    static constexpr std::chrono::milliseconds kEventGap{1000};
    static constexpr int kMostCoalesced = 64;

  private:
    struct Shared;
    static void Run(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace velanto::bridge
