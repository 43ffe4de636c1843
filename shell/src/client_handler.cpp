#include "client_handler.h"

#include <optional>
#include <thread>

#include "command_line.h"
#include "data_url.h"
#include "directory_panel.h"

namespace {

ClientHandler* g_instance = nullptr;

constexpr char kOpenDirectory[] = "OpenDirectory";

// The thread that created the handler runs the main loop and every window.
std::thread::id g_main_thread;

}  // namespace

std::shared_ptr<ClientHandler> ClientHandler::Create() {
    return std::shared_ptr<ClientHandler>(new ClientHandler());
}

ClientHandler::ClientHandler() {
    g_instance = this;
    g_main_thread = std::this_thread::get_id();
}

ClientHandler::~ClientHandler() {
    for (auto& browser : browser_list_) {
        g_signal_handlers_disconnect_by_data(browser->window, this);
        g_signal_handlers_disconnect_by_data(browser->view, this);
    }
    if (g_instance == this) g_instance = nullptr;
}

ClientHandler* ClientHandler::GetInstance() {
    return g_instance;
}

bool ClientHandler::IsChromeRuntimeEnabled() {
    static std::optional<bool> enabled;
    if (!enabled) {
        enabled = CommandLine::GetGlobalCommandLine().HasSwitch("enable-chrome-runtime");
    }
    return *enabled;
}

WebKitWebView* ClientHandler::GetFirstView() const {
    return browser_list_.empty() ? nullptr : browser_list_.front()->view;
}

ClientHandler::Browser* ClientHandler::Find(GtkWidget* window) {
    for (auto& browser : browser_list_) {
        if (browser->window == window) return browser.get();
    }
    return nullptr;
}

ClientHandler::Browser* ClientHandler::Find(WebKitWebView* view) {
    for (auto& browser : browser_list_) {
        if (browser->view == view) return browser.get();
    }
    return nullptr;
}

void ClientHandler::OnAfterCreated(GtkWidget* window, WebKitWebView* view) {
    auto browser = std::make_unique<Browser>();
    browser->window = window;
    browser->view = view;
    g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), this);
    g_signal_connect(window, "destroy", G_CALLBACK(OnDestroy), this);
    g_signal_connect(view, "close", G_CALLBACK(OnViewClose), this);
    g_signal_connect(view, "notify::title", G_CALLBACK(OnNotifyTitle), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), this);
    g_signal_connect(view, "user-message-received", G_CALLBACK(OnUserMessage), this);
    browser_list_.push_back(std::move(browser));
}

void ClientHandler::CloseAllBrowsers(bool force_close) {
    if (std::this_thread::get_id() != g_main_thread) {
        struct Request {
            std::shared_ptr<ClientHandler> handler;
            bool force_close;
        };
        // An idle source always runs on the main loop, never in the calling thread.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* request = static_cast<Request*>(data);
                request->handler->CloseAllBrowsers(request->force_close);
                return G_SOURCE_REMOVE;
            },
            new Request{shared_from_this(), force_close},
            [](gpointer data) { delete static_cast<Request*>(data); });
        return;
    }
    // Closing can remove entries from the list; work on a snapshot of the windows.
    std::vector<GtkWidget*> windows;
    for (auto& browser : browser_list_) windows.push_back(browser->window);
    for (GtkWidget* window : windows) {
        if (Browser* browser = Find(window)) CloseBrowser(*browser, force_close);
    }
}

void ClientHandler::CloseBrowser(Browser& browser, bool force_close) {
    if (browser.closing) return;
    if (force_close) {
        DoClose(browser);
        return;
    }
    // Runs the page's beforeunload handling; the view answers with "close".
    webkit_web_view_try_close(browser.view);
}

void ClientHandler::DoClose(Browser& browser) {
    if (browser.closing) return;
    if (browser_list_.size() == 1) is_closing_ = true;
    browser.closing = true;
    gtk_widget_destroy(browser.window);
}

void ClientHandler::OnBeforeClose(GtkWidget* window) {
    for (auto it = browser_list_.begin(); it != browser_list_.end(); ++it) {
        if ((*it)->window == window) {
            g_signal_handlers_disconnect_by_data((*it)->view, this);
            g_signal_handlers_disconnect_by_data(window, this);
            browser_list_.erase(it);
            break;
        }
    }
    if (browser_list_.empty()) {
        if (GApplication* app = g_application_get_default()) g_application_quit(app);
    }
}

void ClientHandler::OnTitleChange(Browser& browser) {
    if (IsChromeRuntimeEnabled()) return;
    PlatformTitleChange(browser);
}

void ClientHandler::PlatformTitleChange(Browser& browser) {
    // The window keeps the application's title, never the page's, and its fixed size.
    gtk_window_set_title(GTK_WINDOW(browser.window), title_.c_str());
    gtk_window_set_resizable(GTK_WINDOW(browser.window), FALSE);
}

bool ClientHandler::OnLoadError(WebKitWebView* view, const char* failing_uri, GError* error) {
    // Both are an abandoned load, not a failed one: stopped or replaced by a navigation, or
    // handed over as a download (a file dropped on the window). The frame stays as it was.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        return true;
    }
    if (IsChromeRuntimeEnabled()) return false;
    std::string uri = failing_uri != nullptr ? failing_uri : "";
    std::string page = MakeLoadErrorPage(uri, error != nullptr ? error->message : "",
                                         error != nullptr ? error->code : 0);
    webkit_web_view_load_alternate_html(view, page.c_str(), uri.c_str(), uri.c_str());
    return true;
}

bool ClientHandler::OnProcessMessageReceived(Browser& browser, WebKitUserMessage* message) {
    const char* name = webkit_user_message_get_name(message);
    if (g_strcmp0(name, kOpenDirectory) == 0) {
        RunDirectoryPanel(GTK_WINDOW(browser.window), message);
    } else if (g_strcmp0(name, CertificateNotices::kMessageName) == 0) {
        notices_.ReportMessage(g_application_get_default(),
                               webkit_user_message_get_parameters(message));
    }
    return true;
}

gboolean ClientHandler::OnDeleteEvent(GtkWidget* window, GdkEvent*, gpointer self) {
    auto* handler = static_cast<ClientHandler*>(self);
    if (Browser* browser = handler->Find(window)) handler->CloseBrowser(*browser, false);
    return TRUE;
}

void ClientHandler::OnDestroy(GtkWidget* window, gpointer self) {
    static_cast<ClientHandler*>(self)->OnBeforeClose(window);
}

void ClientHandler::OnViewClose(WebKitWebView* view, gpointer self) {
    auto* handler = static_cast<ClientHandler*>(self);
    if (Browser* browser = handler->Find(view)) handler->DoClose(*browser);
}

void ClientHandler::OnNotifyTitle(WebKitWebView* view, GParamSpec*, gpointer self) {
    auto* handler = static_cast<ClientHandler*>(self);
    if (Browser* browser = handler->Find(view)) handler->OnTitleChange(*browser);
}

gboolean ClientHandler::OnLoadFailed(WebKitWebView* view, WebKitLoadEvent, const char* failing_uri,
                                     GError* error, gpointer self) {
    return static_cast<ClientHandler*>(self)->OnLoadError(view, failing_uri, error);
}

gboolean ClientHandler::OnUserMessage(WebKitWebView* view, WebKitUserMessage* message,
                                      gpointer self) {
    auto* handler = static_cast<ClientHandler*>(self);
    Browser* browser = handler->Find(view);
    if (browser == nullptr) return FALSE;
    return handler->OnProcessMessageReceived(*browser, message);
}
