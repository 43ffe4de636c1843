// The page's script context as the dispatcher sees it: where results are delivered and how
// the page reaches the UI process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bridge/task_runner.h"

namespace velanto::bridge {

// Requests from the page to the UI process.
class Messenger {
  public:
    virtual ~Messenger() = default;
    // Sends the message "OpenDirectory" (no arguments) from the page's main frame. The answer,
    // a message named by the chosen path, goes to ClientV8Handler::OpenDirectoryCallback.
    virtual void SendOpenDirectory() = 0;
    // Tells the UI process that a certificate with a private key has expired or expires soon
    // (days left, negative once expired), so that it can notify the user.
    virtual void SendCertificateAttention(const std::string& /*fingerprint*/,
                                          const std::string& /*label*/, std::int64_t /*daysLeft*/) {
    }
};

// One script context (one page load). Created by the adapter per context and handed to every
// Execute call made from it; the bridge keeps it while work for that page is outstanding.
class ScriptContext {
  public:
    virtual ~ScriptContext() = default;
    // Runner of the context's thread, or null once the context is gone (navigation, reload):
    // results for a gone context are dropped.
    virtual std::shared_ptr<TaskRunner> GetTaskRunner() = 0;
    // The page of the context, or null when it has none.
    virtual std::shared_ptr<Messenger> GetMessenger() = 0;
};

}  // namespace velanto::bridge
