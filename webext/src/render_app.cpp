#include "render_app.h"

#include "bridge/client_v8_handler.h"
#include "js_value.h"
#include "main_loop_runner.h"
#include "page_context.h"

namespace velanto::webext {

namespace {

using bridge::ClientV8Handler;
using bridge::ScriptValue;
using bridge::ScriptValueList;

// What each installed function carries: its name and the document it was installed in.
struct Binding {
    std::string name;
    std::shared_ptr<PageScriptContext> document;
};

void destroyBinding(gpointer binding) {
    delete static_cast<Binding*>(binding);
}

JSCValue* callNative(GPtrArray* arguments, Binding* binding) {
    ScriptValueList list;
    list.reserve(arguments->len);
    for (guint i = 0; i < arguments->len; ++i)
        list.push_back(fromJsc(static_cast<JSCValue*>(g_ptr_array_index(arguments, i))));
    ScriptValue retval;
    ClientV8Handler::GetInstance()->Execute(binding->name, list, binding->document, retval);
    // The dispatcher clears its own copies of PINs and passwords; these are the adapter's.
    wipeTexts(list);
    JSCContext* context = jsc_context_get_current();
    return context ? toJsc(retval, context) : nullptr;
}

}  // namespace

RenderApp& RenderApp::GetInstance() {
    static RenderApp* app = new RenderApp();  // lives as long as the web process
    return *app;
}

void RenderApp::Start(WebKitWebExtension* extension, const ExtensionSettings& settings) {
    runner_ = std::make_shared<MainLoopTaskRunner>(g_main_context_default());
    ClientV8Handler::GetInstance()->Configure(
        {runner_, settings.dataDir, settings.localeDir, settings.modulePath});
    g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), this);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(onWindowObjectCleared), this);
}

void RenderApp::onPageCreated(WebKitWebExtension*, WebKitWebPage* page, RenderApp* self) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(onPageMessage), self);
    g_object_weak_ref(G_OBJECT(page), onPageGone, self);
}

void RenderApp::onPageGone(gpointer data, GObject* page) {
    auto* self = static_cast<RenderApp*>(data);
    for (auto it = self->documents_.begin(); it != self->documents_.end();) {
        if (it->second.page == reinterpret_cast<WebKitWebPage*>(page)) {
            it->second.context->MarkGone();
            g_object_weak_unref(G_OBJECT(it->first), onFrameGone, self);
            it = self->documents_.erase(it);
        } else {
            ++it;
        }
    }
}

void RenderApp::onFrameGone(gpointer data, GObject* frame) {
    auto* self = static_cast<RenderApp*>(data);
    auto found = self->documents_.find(reinterpret_cast<WebKitFrame*>(frame));
    if (found == self->documents_.end()) return;
    found->second.context->MarkGone();
    self->documents_.erase(found);
}

void RenderApp::onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page,
                                      WebKitFrame* frame, RenderApp* self) {
    g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (context) self->OnContextCreated(page, frame, context);
}

void RenderApp::OnContextCreated(WebKitWebPage* page, WebKitFrame* frame, JSCContext* context) {
    auto [entry, added] = documents_.try_emplace(frame, Document{page, nullptr});
    if (added) g_object_weak_ref(G_OBJECT(frame), onFrameGone, this);
    std::shared_ptr<PageScriptContext>& document = entry->second.context;
    if (!document || !document->Holds(context)) {
        if (document) document->MarkGone();
        auto messenger = std::make_shared<PageMessenger>(
            page, [this](const std::string& path) { OnDirectoryAnswer(path); });
        document = std::make_shared<PageScriptContext>(context, runner_, std::move(messenger));
    }

    g_autoptr(JSCValue) global = jsc_context_get_global_object(context);
    for (const std::string& name : ClientV8Handler::FunctionNames()) {
        g_autoptr(JSCValue) function = jsc_value_new_function_variadic(
            context, name.c_str(), G_CALLBACK(callNative), new Binding{name, document},
            destroyBinding, JSC_TYPE_VALUE);
        // A plain assignment: writable, enumerable and deletable, as any page property.
        jsc_value_object_set_property(global, name.c_str(), function);
    }
}

gboolean RenderApp::onPageMessage(WebKitWebPage*, WebKitUserMessage* message, RenderApp* self) {
    const char* name = webkit_user_message_get_name(message);
    // WebKit hands an empty name over as none.
    if (name && *name) self->OnDirectoryAnswer(name);
    return TRUE;
}

void RenderApp::OnDirectoryAnswer(const std::string& path) {
    ClientV8Handler::GetClientV8Instance()->OpenDirectoryCallback(path);
}

}  // namespace velanto::webext
