// The browser side of the application: the web engine's context and the one browser
// window with the embedded user interface document.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

class ClientHandler;

class VelantoApp {
  public:
    explicit VelantoApp(bool automation);
    ~VelantoApp();
    VelantoApp(const VelantoApp&) = delete;
    VelantoApp& operator=(const VelantoApp&) = delete;

    void SetWindowTitle(std::string title) { window_title_ = std::move(title); }
    const std::string& GetWindowTitle() const { return window_title_; }
    // The PKCS#11 module for this run (--module); empty: the card layer's own choice.
    void SetModulePath(std::string path) { module_path_ = std::move(path); }
    const std::string& GetModulePath() const { return module_path_; }

    // Once the application runs: creates the handler and the browser window.
    void OnContextInitialized(GtkApplication* application);
    // The handler, once created; nullptr before.
    std::shared_ptr<ClientHandler> GetDefaultClient() const { return handler_; }

  private:
    // Nothing of the page is kept on disk: no caches, storage or saved credentials.
    void ApplyStoragePolicy(WebKitWebContext* context);
    WebKitSettings* CreateSettings() const;
    // Test hook: keeps a file filled with the page's text (see test_hooks.h).
    void WatchPageText();

    static void OnInitializeWebExtensions(WebKitWebContext* context, gpointer self);
    static void OnAutomationStarted(WebKitWebContext* context, WebKitAutomationSession* session,
                                    gpointer self);
    static WebKitWebView* OnCreateWebView(WebKitAutomationSession* session, gpointer self);

    bool automation_;
    std::string window_title_;
    std::string module_path_;
    std::shared_ptr<ClientHandler> handler_;
    WebKitWebContext* context_ = nullptr;
    std::string page_text_file_;
};
