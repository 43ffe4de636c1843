// The browser client: owns the open browser windows, keeps their title fixed,
// replaces failed loads by an error page, ends the main loop when the last window has
// closed and answers the page's "OpenDirectory" request with a folder chooser.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "certificate_notice.h"

class ClientHandler : public std::enable_shared_from_this<ClientHandler> {
  public:
    // One window and its view. The handler learns of it in OnAfterCreated.
    struct Browser {
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        bool closing = false;  // its close has begun; a second request is ignored
        // The only documents the view may show: the interface and the error page of the
        // moment. Any other navigation, and every new window, is refused.
        std::string document_url;
        std::string error_url;
        // Ends a close the page does not answer (a web process busy or hung in the module).
        guint close_timeout = 0;
    };

    // How long a close waits for the page before its web process is ended.
    static constexpr guint kCloseGraceMs = 2000;

    static std::shared_ptr<ClientHandler> Create();
    ~ClientHandler();
    ClientHandler(const ClientHandler&) = delete;
    ClientHandler& operator=(const ClientHandler&) = delete;

    // The single handler of the process, or nullptr.
    static ClientHandler* GetInstance();
    // Whether the "enable-chrome-runtime" switch was given; asked once, then cached.
    static bool IsChromeRuntimeEnabled();

    void SetTitle(std::string title) { title_ = std::move(title); }
    const std::string& GetTitle() const { return title_; }
    bool IsClosing() const { return is_closing_; }
    size_t BrowserCount() const { return browser_list_.size(); }
    // The first open browser's view, or nullptr (the view an automation session drives).
    WebKitWebView* GetFirstView() const;

    // Starts tracking a new window; connects the signals the handler answers.
    void OnAfterCreated(GtkWidget* window, WebKitWebView* view);
    // Loads the interface document into the view; it becomes the one document the view
    // may show (besides the handler's own error pages).
    void LoadDocument(WebKitWebView* view, const std::string& url);
    // Asks every open browser to close. Safe from any thread: other threads post the
    // request to the main loop.
    void CloseAllBrowsers(bool force_close);

  private:
    ClientHandler();

    Browser* Find(GtkWidget* window);
    Browser* Find(WebKitWebView* view);
    void CloseBrowser(Browser& browser, bool force_close);
    // The browser has agreed to close: mark it and take its window down.
    void DoClose(Browser& browser);
    void OnBeforeClose(GtkWidget* window);
    void OnTitleChange(Browser& browser);
    void PlatformTitleChange(Browser& browser);
    bool OnLoadError(WebKitWebView* view, const char* failing_uri, GError* error);
    void ShowErrorPage(Browser& browser, const std::string& page);
    bool OnDecidePolicy(Browser& browser, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type);
    void OnWebProcessTerminated(Browser& browser, WebKitWebProcessTerminationReason reason);
    void OnReloadRequested(Browser& browser);
    // The close grace has run out: the web process is ended and the window goes.
    void OnCloseTimeout(GtkWidget* window);
    bool OnProcessMessageReceived(Browser& browser, WebKitUserMessage* message);

    static gboolean OnDeleteEvent(GtkWidget* window, GdkEvent* event, gpointer self);
    static void OnDestroy(GtkWidget* window, gpointer self);
    static void OnViewClose(WebKitWebView* view, gpointer self);
    static void OnNotifyTitle(WebKitWebView* view, GParamSpec* pspec, gpointer self);
    static gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent event,
                                 const char* failing_uri, GError* error, gpointer self);
    static gboolean OnUserMessage(WebKitWebView* view, WebKitUserMessage* message, gpointer self);
    static gboolean OnPolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                             WebKitPolicyDecisionType type, gpointer self);
    static void OnTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                             gpointer self);
    static void OnScriptMessage(WebKitUserContentManager* manager, gpointer result, gpointer self);

    std::string title_ = "Velanto";
    std::vector<std::unique_ptr<Browser>> browser_list_;
    bool is_closing_ = false;
    CertificateNotices notices_;
};
