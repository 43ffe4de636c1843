#pragma once

#include <webkit2/webkit-web-extension.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "extension_settings.h"

namespace velanto::webext {

class MainLoopTaskRunner;
class PageScriptContext;

// The renderer side of the application inside the web process: installs the native
// functions into each new document of every frame and passes the UI process's directory
// answers on to the dispatcher.
class RenderApp {
  public:
    static RenderApp& GetInstance();

    // Called once from the extension's initialize entry, on the main thread.
    void Start(WebKitWebExtension* extension, const ExtensionSettings& settings);

  private:
    RenderApp() = default;

    static void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, RenderApp* self);
    static void onPageGone(gpointer self, GObject* page);
    static void onFrameGone(gpointer self, GObject* frame);
    static void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page,
                                      WebKitFrame* frame, RenderApp* self);
    static gboolean onPageMessage(WebKitWebPage*, WebKitUserMessage* message, RenderApp* self);

    void OnContextCreated(WebKitWebPage* page, WebKitFrame* frame, JSCContext* context);
    void OnDirectoryAnswer(const std::string& path);

    std::shared_ptr<MainLoopTaskRunner> runner_;
    struct Document {
        WebKitWebPage* page;
        std::shared_ptr<PageScriptContext> context;
    };
    // The live document of each frame.
    std::unordered_map<WebKitFrame*, Document> documents_;
};

}  // namespace velanto::webext
