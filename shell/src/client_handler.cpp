/*
 * Carries browser windows from registration to destruction by answering GTK and WebKit signals,
 * with each static callback recovering the handler from its user data. OnAfterCreated must run
 * before LoadDocument, which ignores a view that has no entry in the list. A polite close goes
 * from CloseBrowser to either the view's "close" signal or the grace timer, and both end in
 * DoClose; destroying the window there leads to OnBeforeClose, which erases the entry and quits
 * the application once the list is empty. The URLs stored by LoadDocument and ShowErrorPage are
 * what OnDecidePolicy compares a navigation with.
 */
#include "client_handler.h"

#include <glib/gi18n.h>

#include <optional>
#include <thread>

#include "command_line.h"
#include "data_url.h"
#include "directory_panel.h"
#include "test_hooks.h"

namespace {

// Not an owner: the constructor sets it and the destructor clears it, so holding this pointer does
// not keep the handler alive.
ClientHandler* g_instance = nullptr;

constexpr char kOpenDirectory[] = "OpenDirectory";
// The message channel of the handler's own pages (the Reload button).
constexpr char kMessageChannel[] = "velanto";

// A URL without its fragment: moving within a document is no navigation elsewhere.
std::string WithoutFragment(const char* uri) {
    std::string text = uri != nullptr ? uri : "";
    std::size_t hash = text.find('#');
    // "page.html#keys" becomes "page.html"; a null URI has already become the empty string.
    return hash == std::string::npos ? text : text.substr(0, hash);
}

// The thread that created the handler runs the main loop and every window.
std::thread::id g_main_thread;

}  // namespace

std::shared_ptr<ClientHandler> ClientHandler::Create() {
    // std::make_shared cannot reach the private constructor. The handler must be held by a
    // shared_ptr, because CloseAllBrowsers and CloseBrowser call shared_from_this and
    // weak_from_this.
    return std::shared_ptr<ClientHandler>(new ClientHandler());
}

ClientHandler::ClientHandler() {
    g_instance = this;
    // Create must therefore be called on the thread that runs the main loop: CloseAllBrowsers
    // compares its caller with this id to decide whether to post the request.
    g_main_thread = std::this_thread::get_id();
}

ClientHandler::~ClientHandler() {
    // The windows are not destroyed here. What goes is each timer and signal connection made for
    // this handler, since the connections carry a raw pointer to it that would dangle.
    for (auto& browser : browser_list_) {
        if (browser->close_timeout != 0) g_source_remove(browser->close_timeout);
        g_signal_handlers_disconnect_by_data(browser->window, this);
        g_signal_handlers_disconnect_by_data(browser->view, this);
        g_signal_handlers_disconnect_by_data(
            webkit_web_view_get_user_content_manager(browser->view), this);
    }
    // A handler created later has taken over the pointer and keeps it.
    if (g_instance == this) g_instance = nullptr;
}

ClientHandler* ClientHandler::GetInstance() {
    return g_instance;
}

bool ClientHandler::IsChromeRuntimeEnabled() {
    static std::optional<bool> enabled;
    if (!enabled) {
        // The first call fixes the answer for the rest of the process, so the command line has to
        // be parsed before it.
        enabled = CommandLine::GetGlobalCommandLine().HasSwitch("enable-chrome-runtime");
    }
    return *enabled;
}

WebKitWebView* ClientHandler::GetFirstView() const {
    return browser_list_.empty() ? nullptr : browser_list_.front()->view;
}

// The result belongs to browser_list_ and is valid until OnBeforeClose erases the entry. Adding
// other windows does not move it, as the list holds pointers.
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
    // Every connection passes this as its data, which is what lets the destructor and
    // OnBeforeClose drop them all with g_signal_handlers_disconnect_by_data.
    g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), this);
    g_signal_connect(window, "destroy", G_CALLBACK(OnDestroy), this);
    g_signal_connect(view, "close", G_CALLBACK(OnViewClose), this);
    g_signal_connect(view, "notify::title", G_CALLBACK(OnNotifyTitle), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), this);
    g_signal_connect(view, "user-message-received", G_CALLBACK(OnUserMessage), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(OnPolicy), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnTerminated), this);
    // The engine's own menu offers reload, back and "inspect": none of them belongs here.
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     this);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    // The signal detail limits the callback to this one channel. Connecting before the channel is
    // registered leaves no moment in which a message could arrive unheard.
    g_signal_connect(content, (std::string("script-message-received::") + kMessageChannel).c_str(),
                     G_CALLBACK(OnScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, kMessageChannel);
    browser_list_.push_back(std::move(browser));
}

void ClientHandler::LoadDocument(WebKitWebView* view, const std::string& url) {
    Browser* browser = Find(view);
    if (browser == nullptr) return;
    // Stored before the load begins, because OnDecidePolicy compares the coming navigation with
    // it. The load itself uses the full URL, so a fragment still takes the view to its section.
    browser->document_url = WithoutFragment(url.c_str());
    browser->error_url.clear();
    webkit_web_view_load_uri(view, url.c_str());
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
                // Now on the main thread, this call takes the direct path below. The shared
                // pointer in the request keeps the handler alive until then, and the destroy
                // callback frees the request.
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
        // Looked up again for each window, since an earlier close may have removed its entry; such
        // a window is skipped.
        if (Browser* browser = Find(window)) CloseBrowser(*browser, force_close);
    }
}

void ClientHandler::CloseBrowser(Browser& browser, bool force_close) {
    if (browser.closing) return;
    if (force_close) {
        // A forced close skips both the page's beforeunload handling and the grace period.
        DoClose(browser);
        return;
    }
    // Runs the page's beforeunload handling; the view answers with "close". A page whose
    // process is busy or hung in a module call never answers: after the grace its process
    // is ended and the window goes all the same. A view without a process answers at once,
    // inside the call, and the window and its entry are gone when it returns.
    GtkWidget* window = browser.window;
    webkit_web_view_try_close(browser.view);
    // The browser reference may be dangling after the call above, so the entry is looked up again
    // by the window pointer saved before it.
    Browser* still = Find(window);
    // A running timer is kept: if close is asked at 0 ms and again at 1500 ms, the grace still
    // ends at 2000 ms.
    if (still == nullptr || still->closing || still->close_timeout != 0) return;
    struct Pending {
        std::weak_ptr<ClientHandler> handler;
        GtkWidget* window;
    };
    // The timer holds only a weak reference, so it does not prolong the handler's life. The window
    // pointer serves as a search key and is not dereferenced unless Find still knows it.
    still->close_timeout = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kCloseGraceMs,
        [](gpointer data) -> gboolean {
            auto* pending = static_cast<Pending*>(data);
            if (auto handler = pending->handler.lock()) handler->OnCloseTimeout(pending->window);
            return G_SOURCE_REMOVE;
        },
        new Pending{weak_from_this(), window},
        [](gpointer data) { delete static_cast<Pending*>(data); });
}

void ClientHandler::OnCloseTimeout(GtkWidget* window) {
    Browser* browser = Find(window);
    if (browser == nullptr) return;
    // This source is being dispatched and ends itself by returning G_SOURCE_REMOVE; with the id
    // cleared, DoClose does not try to remove it as well.
    browser->close_timeout = 0;
    if (browser->closing) return;
    // A process busy in the module would otherwise outlive the window.
    webkit_web_view_terminate_web_process(browser->view);
    DoClose(*browser);
}

void ClientHandler::DoClose(Browser& browser) {
    if (browser.closing) return;
    // Set before the window is destroyed, so code that runs during the destruction already sees
    // it. With two windows open, closing the first leaves it false and closing the second sets it.
    if (browser_list_.size() == 1) is_closing_ = true;
    browser.closing = true;
    if (browser.close_timeout != 0) {
        g_source_remove(browser.close_timeout);
        browser.close_timeout = 0;
    }
    // Emits "destroy" synchronously, and OnBeforeClose then erases the entry: browser must not be
    // touched after this line.
    gtk_widget_destroy(browser.window);
}

void ClientHandler::OnBeforeClose(GtkWidget* window) {
    for (auto it = browser_list_.begin(); it != browser_list_.end(); ++it) {
        if ((*it)->window == window) {
            // Still needed although DoClose clears the timer, because a window destroyed by
            // another route arrives here with it running.
            if ((*it)->close_timeout != 0) g_source_remove((*it)->close_timeout);
            g_signal_handlers_disconnect_by_data(
                webkit_web_view_get_user_content_manager((*it)->view), this);
            g_signal_handlers_disconnect_by_data((*it)->view, this);
            g_signal_handlers_disconnect_by_data(window, this);
            // Comes after the disconnects, which read the view from the entry. Erasing invalidates
            // the iterator, hence the break.
            browser_list_.erase(it);
            break;
        }
    }
    if (browser_list_.empty()) {
        // Makes g_application_run return, which ends ClientApplication::Run.
        if (GApplication* app = g_application_get_default()) g_application_quit(app);
    }
}

void ClientHandler::OnTitleChange(Browser& browser) {
    // With the switch on, a change of the page's title leaves the window title untouched.
    if (IsChromeRuntimeEnabled()) return;
    PlatformTitleChange(browser);
}

void ClientHandler::PlatformTitleChange(Browser& browser) {
    // The window keeps the application's title, never the page's.
    gtk_window_set_title(GTK_WINDOW(browser.window), title_.c_str());
}

bool ClientHandler::OnLoadError(WebKitWebView* view, const char* failing_uri, GError* error) {
    // Both are an abandoned load, not a failed one: stopped or replaced by a navigation, or
    // handed over as a download (a file dropped on the window). The frame stays as it was.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        // True tells WebKit that the failure is dealt with, so it shows no error page of its own.
        return true;
    }
    // False leaves the failure to WebKit's default handling.
    if (IsChromeRuntimeEnabled()) return false;
    std::string uri = failing_uri != nullptr ? failing_uri : "";
    // A null error gives an empty text and code 0; g_error_matches above accepts null too and
    // simply does not match.
    std::string page = MakeLoadErrorPage(uri, error != nullptr ? error->message : "",
                                         error != nullptr ? error->code : 0);
    if (Browser* browser = Find(view)) ShowErrorPage(*browser, page);
    return true;
}

void ClientHandler::ShowErrorPage(Browser& browser, const std::string& page) {
    std::string url = MakeDataUrl("text/html", page);
    // Must precede the load: OnDecidePolicy would otherwise refuse the error page as an unknown
    // document. document_url stays as it is, so Reload can return to it.
    browser.error_url = url;
    webkit_web_view_load_uri(browser.view, url.c_str());
}

bool ClientHandler::OnDecidePolicy(Browser& browser, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type) {
    // False leaves the decision to WebKit. Only navigations and new windows are judged below, and
    // a new window falls straight through to the refusal.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        std::string target = WithoutFragment(webkit_uri_request_get_uri(request));
        // Script in a URL would run with the card functions bound; no test needs that either.
        const bool script = g_ascii_strncasecmp(target.c_str(), "javascript:", 11) == 0;
        // The test hook lifts the document check for navigations, but neither for script URLs nor
        // for new windows.
        if (!script && test_hooks::AnyNavigationAllowed()) return false;
        // Before the first load both stored URLs are empty, and an empty target would match them;
        // the emptiness test prevents that.
        if (!script && !target.empty() &&
            (target == browser.document_url ||
             target == WithoutFragment(browser.error_url.c_str())))
            return false;
    }
    // Nothing else gets the card functions: no other document, no new window.
    webkit_policy_decision_ignore(decision);
    return true;
}

void ClientHandler::OnWebProcessTerminated(Browser& browser,
                                           WebKitWebProcessTerminationReason reason) {
    // Ended by the handler itself on the way out: the window is going.
    if (browser.closing || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    ShowErrorPage(browser, MakeWebProcessEndedPage(
                               _("The card functions stopped working"),
                               _("The part of Velanto that talks to the card ended unexpectedly. "
                                 "Reload starts it again; nothing on the card was changed by "
                                 "this."),
                               _("Reload")));
}

void ClientHandler::OnReloadRequested(Browser& browser) {
    if (browser.closing || browser.document_url.empty()) return;
    // Only the error page offers the button; the interface itself needs no reload.
    const char* shown = webkit_web_view_get_uri(browser.view);
    // A non-empty error_url alone is not enough, since the view may be showing something else; its
    // current address must match as well.
    if (browser.error_url.empty() ||
        WithoutFragment(shown) != WithoutFragment(browser.error_url.c_str()))
        return;
    // A second press that arrives before the document has loaded finds this empty and does
    // nothing.
    browser.error_url.clear();
    webkit_web_view_load_uri(browser.view, browser.document_url.c_str());
}

bool ClientHandler::OnProcessMessageReceived(Browser& browser, WebKitUserMessage* message) {
    const char* name = webkit_user_message_get_name(message);
    if (g_strcmp0(name, kOpenDirectory) == 0) {
        RunDirectoryPanel(GTK_WINDOW(browser.window), message);
    } else if (g_strcmp0(name, CertificateNotices::kMessageName) == 0) {
        notices_.ReportMessage(g_application_get_default(),
                               webkit_user_message_get_parameters(message));
    }
    // Unknown names are reported as handled too, so they do not reach WebKit's default handler.
    return true;
}

gboolean ClientHandler::OnDeleteEvent(GtkWidget* window, GdkEvent*, gpointer self) {
    auto* handler = static_cast<ClientHandler*>(self);
    if (Browser* browser = handler->Find(window)) handler->CloseBrowser(*browser, false);
    // TRUE stops GTK from destroying the window itself; that is left to DoClose, once the page has
    // answered or the grace has run out.
    return TRUE;
}

void ClientHandler::OnDestroy(GtkWidget* window, gpointer self) {
    static_cast<ClientHandler*>(self)->OnBeforeClose(window);
}

void ClientHandler::OnViewClose(WebKitWebView* view, gpointer self) {
    auto* handler = static_cast<ClientHandler*>(self);
    // Arrives as the answer to webkit_web_view_try_close, and also when the page's script closes
    // its own window.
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
    // FALSE leaves a message from an untracked view to WebKit.
    if (browser == nullptr) return FALSE;
    return handler->OnProcessMessageReceived(*browser, message);
}

gboolean ClientHandler::OnPolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
    auto* handler = static_cast<ClientHandler*>(self);
    Browser* browser = handler->Find(view);
    if (browser == nullptr) return FALSE;
    return handler->OnDecidePolicy(*browser, decision, type);
}

void ClientHandler::OnTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                 gpointer self) {
    auto* handler = static_cast<ClientHandler*>(self);
    if (Browser* browser = handler->Find(view)) handler->OnWebProcessTerminated(*browser, reason);
}

void ClientHandler::OnScriptMessage(WebKitUserContentManager* manager, gpointer, gpointer self) {
    auto* handler = static_cast<ClientHandler*>(self);
    for (auto& browser : handler->browser_list_) {
        // The signal names the content manager and not the view, so the browser is found by
        // comparing managers; this relies on each view having its own. The message body is
        // ignored: anything posted on the channel counts as a reload request.
        if (webkit_web_view_get_user_content_manager(browser->view) == manager) {
            handler->OnReloadRequested(*browser);
            return;
        }
    }
}
