#include "page_context.h"

#include <utility>

#include "main_loop_runner.h"

namespace velanto::webext {

namespace {

struct ReplyContext {
    std::shared_ptr<bool> alive;
    PageMessenger::AnswerHandler onAnswer;
};

}  // namespace

PageMessenger::PageMessenger(WebKitWebPage* page, AnswerHandler onAnswer)
    : page_(page), onAnswer_(std::move(onAnswer)) {
    g_object_add_weak_pointer(G_OBJECT(page_), reinterpret_cast<gpointer*>(&page_));
}

PageMessenger::~PageMessenger() {
    *alive_ = false;
    if (page_) g_object_remove_weak_pointer(G_OBJECT(page_), reinterpret_cast<gpointer*>(&page_));
}

void PageMessenger::SendOpenDirectory() {
    if (!page_) return;
    WebKitUserMessage* message = webkit_user_message_new("OpenDirectory", nullptr);
    webkit_web_page_send_message_to_view(page_, message, nullptr, onReply,
                                         new ReplyContext{alive_, onAnswer_});
}

void PageMessenger::SendCertificateAttention(const std::string& fingerprint,
                                             const std::string& label, std::int64_t daysLeft) {
    if (!page_) return;
    GVariant* parameters =
        g_variant_new("(ssx)", fingerprint.c_str(), label.c_str(), static_cast<gint64>(daysLeft));
    webkit_web_page_send_message_to_view(
        page_, webkit_user_message_new("CertificateAttention", parameters), nullptr, nullptr,
        nullptr);
}

void PageMessenger::onReply(GObject* page, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ReplyContext> context(static_cast<ReplyContext*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(WebKitUserMessage) reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, &error);
    // No reply (the chooser was cancelled, or the answer comes as a message of its own).
    if (!reply || !*context->alive) return;
    const char* name = webkit_user_message_get_name(reply);
    if (name && *name) context->onAnswer(name);
}

PageScriptContext::PageScriptContext(JSCContext* context,
                                     std::shared_ptr<bridge::TaskRunner> runner,
                                     std::shared_ptr<bridge::Messenger> messenger)
    : context_(static_cast<JSCContext*>(g_object_ref(context))),
      owner_(g_main_context_ref_thread_default()),
      runner_(std::move(runner)),
      messenger_(std::move(messenger)) {}

// The last owner may be a task dropped on the operation thread.
PageScriptContext::~PageScriptContext() {
    releaseOnOwner(owner_, [context = context_, messenger = std::move(messenger_)] {
        if (context) g_object_unref(context);
    });
    g_main_context_unref(owner_);
}

std::shared_ptr<bridge::TaskRunner> PageScriptContext::GetTaskRunner() {
    return live_ ? runner_ : nullptr;
}

std::shared_ptr<bridge::Messenger> PageScriptContext::GetMessenger() {
    return live_ ? messenger_ : nullptr;
}

void PageScriptContext::MarkGone() {
    live_ = false;
    if (context_) {
        g_object_unref(context_);
        context_ = nullptr;
    }
}

}  // namespace velanto::webext
