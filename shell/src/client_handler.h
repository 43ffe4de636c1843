// The browser client: owns the open browser windows, keeps their title and shape fixed,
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
    };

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
    bool OnProcessMessageReceived(Browser& browser, WebKitUserMessage* message);

    static gboolean OnDeleteEvent(GtkWidget* window, GdkEvent* event, gpointer self);
    static void OnDestroy(GtkWidget* window, gpointer self);
    static void OnViewClose(WebKitWebView* view, gpointer self);
    static void OnNotifyTitle(WebKitWebView* view, GParamSpec* pspec, gpointer self);
    static gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent event,
                                 const char* failing_uri, GError* error, gpointer self);
    static gboolean OnUserMessage(WebKitWebView* view, WebKitUserMessage* message, gpointer self);

    std::string title_ = "Velanto";
    std::vector<std::unique_ptr<Browser>> browser_list_;
    bool is_closing_ = false;
    CertificateNotices notices_;
};
