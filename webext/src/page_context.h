#pragma once

#include <webkit2/webkit-web-extension.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "bridge/script_context.h"

namespace velanto::webext {

// Sends "OpenDirectory" from a page to its view. The answer comes back as the reply to the
// message or as a message of its own to the page; both go to onAnswer with the reply's name.
class PageMessenger final : public bridge::Messenger {
  public:
    using AnswerHandler = std::function<void(const std::string& path)>;

    PageMessenger(WebKitWebPage* page, AnswerHandler onAnswer);
    ~PageMessenger() override;
    PageMessenger(const PageMessenger&) = delete;
    PageMessenger& operator=(const PageMessenger&) = delete;

    void SendOpenDirectory() override;
    void SendCertificateAttention(const std::string& fingerprint, const std::string& label,
                                  std::int64_t daysLeft) override;

  private:
    static void onReply(GObject* page, GAsyncResult* result, gpointer self);

    WebKitWebPage* page_;  // weak: cleared when the page goes
    AnswerHandler onAnswer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// One document of a page's main frame. It is gone once the frame clears its window object
// for the next document or the page closes; results for it are then dropped.
class PageScriptContext final : public bridge::ScriptContext {
  public:
    PageScriptContext(JSCContext* context, std::shared_ptr<bridge::TaskRunner> runner,
                      std::shared_ptr<bridge::Messenger> messenger);
    ~PageScriptContext() override;
    PageScriptContext(const PageScriptContext&) = delete;
    PageScriptContext& operator=(const PageScriptContext&) = delete;

    std::shared_ptr<bridge::TaskRunner> GetTaskRunner() override;
    std::shared_ptr<bridge::Messenger> GetMessenger() override;

    bool Holds(JSCContext* context) const { return context_ == context; }
    // Main thread only.
    void MarkGone();

  private:
    JSCContext* context_;  // a reference while live, so the pointer cannot be reused
    GMainContext* owner_;
    std::shared_ptr<bridge::TaskRunner> runner_;
    std::shared_ptr<bridge::Messenger> messenger_;
    std::atomic<bool> live_{true};
};

}  // namespace velanto::webext
