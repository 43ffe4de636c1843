/*
 * Builds the shell's one window around a WebKit view that shows the interface document embedded in
 * the program. OnContextInitialized does the work in order: handler, memory-only context,
 * settings, view, window, and last the loading of the document. The title has to be set before
 * that call, which reads it once; the module path is read later, when WebKit asks for the web
 * extension's start data. The static callbacks get the VelantoApp back through their user data
 * pointer, and automation sessions are handed the same view instead of a new one.
 */
#include "velanto_app.h"

#include "client_handler.h"
#include "data_url.h"
#include "html_document.h"
#include "paths.h"
#include "test_hooks.h"
#include "toolkit/hex.h"
#include "zoom.h"

namespace {

constexpr int kWindowX = 400;
constexpr int kWindowY = 200;
// The designed size: where the window starts (nothing of it is stored) and the least it takes.
constexpr int kWindowWidth = 750;
constexpr int kWindowHeight = 520;

}  // namespace

VelantoApp::VelantoApp(bool automation) : automation_(automation) {}

// The handler is let go before the context. The context is still null if OnContextInitialized
// never ran.
VelantoApp::~VelantoApp() {
    handler_.reset();
    if (context_ != nullptr) g_object_unref(context_);
}

void VelantoApp::ApplyStoragePolicy(WebKitWebContext* context) {
    // The document viewer model is WebKit's smallest cache setting, meant for programs that show
    // local documents.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context);
    webkit_website_data_manager_set_persistent_credential_storage_enabled(manager, FALSE);
}

// The caller owns the returned settings and releases them once the view has taken its own
// reference.
WebKitSettings* VelantoApp::CreateSettings() const {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_html5_local_storage(settings, FALSE);
    // One small document needs no GPU compositing; without it the web process keeps less than
    // half the memory and starts sooner.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return settings;
}

void VelantoApp::OnContextInitialized(GtkApplication* application) {
    handler_ = ClientHandler::Create();
    handler_->SetTitle(window_title_);

    // The ephemeral context keeps its website data in memory only.
    context_ = webkit_web_context_new_ephemeral();
    ApplyStoragePolicy(context_);
    // Connected before the view exists, because WebKit emits this signal when it is about to start
    // a web process, and a later handler would miss it.
    g_signal_connect(context_, "initialize-web-extensions", G_CALLBACK(OnInitializeWebExtensions),
                     this);
    if (automation_) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(OnAutomationStarted), this);
    }

    // The document is stored as hex text in the program; decoded and wrapped in a data URL, it
    // loads without a file on disk.
    std::string url = MakeDataUrl("text/html", hex_to_string(html));

    WebKitSettings* settings = CreateSettings();
    // The context, the automation flag and the security policy can be given only at construction,
    // hence g_object_new with properties instead of a plain constructor call.
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings,
                     "is-controlled-by-automation", automation_ ? TRUE : FALSE,
                     "default-content-security-policy", kViewContentSecurityPolicy, nullptr));
    g_object_unref(settings);
    // A file dropped on the window would replace the interface with that file (and an HTML file
    // would get the card functions); the interface takes files through its Browse button only.
    gtk_drag_dest_unset(GTK_WIDGET(view));

    GtkWidget* window = gtk_application_window_new(application);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);
    gtk_window_set_title(GTK_WINDOW(window), handler_->GetTitle().c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
    gtk_window_move(GTK_WINDOW(window), kWindowX, kWindowY);
    // Only the two minimum fields are filled, and GDK_HINT_MIN_SIZE tells GTK to read no others.
    GdkGeometry least{};
    least.min_width = kWindowWidth;
    least.min_height = kWindowHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &least, GDK_HINT_MIN_SIZE);
    // The view goes into the window before zoom::Attach, which looks up the view's toplevel to
    // follow its active state.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    zoom::Attach(view);

    // The handler learns of the window and view before it is asked to load into them.
    handler_->OnAfterCreated(window, view);
    handler_->LoadDocument(view, url);
    gtk_widget_show_all(window);
    if (automation_) WatchPageText();
}

// Does nothing without the hook's file name. Otherwise a timer reads the page's text every 300 ms,
// and each tick keeps the timer going.
void VelantoApp::WatchPageText() {
    std::optional<std::string> file = test_hooks::PageTextFile();
    if (!file) return;
    page_text_file_ = *file;
    g_timeout_add(
        300,
        [](gpointer self) -> gboolean {
            auto* app = static_cast<VelantoApp*>(self);
            // Without a view there is nothing to read in this tick; the timer stays, so a later
            // tick can try again.
            WebKitWebView* view = app->handler_ ? app->handler_->GetFirstView() : nullptr;
            if (view == nullptr) return G_SOURCE_CONTINUE;
            webkit_web_view_evaluate_javascript(
                view, "document.body ? document.body.innerText : ''", -1, nullptr, nullptr, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer owner) {
                    JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                        WEBKIT_WEB_VIEW(source), result, nullptr);
                    // A failed evaluation, as when the page's process has died, leaves the file
                    // with the last text that was read.
                    if (value == nullptr) return;
                    gchar* text = jsc_value_to_string(value);
                    const std::string& path = static_cast<VelantoApp*>(owner)->page_text_file_;
                    // GLib replaces the file by renaming a finished copy, so a test that reads it
                    // meanwhile finds the old text or the new one, not half of each.
                    g_file_set_contents(path.c_str(), text != nullptr ? text : "", -1, nullptr);
                    g_free(text);
                    g_object_unref(value);
                },
                self);
            return G_SOURCE_CONTINUE;
        },
        this);
}

void VelantoApp::OnInitializeWebExtensions(WebKitWebContext* context, gpointer self) {
    // Runs when WebKit is about to start a web process: it says where the extension lies and hands
    // it the values it needs there.
    std::string dir = WebExtensionsDir();
    webkit_web_context_set_web_extensions_directory(context, dir.c_str());
    const std::string& module = static_cast<VelantoApp*>(self)->module_path_;
    const bool dumpable = test_hooks::DumpableForTests();
    // With neither value to pass, no start data is set at all; otherwise the dictionary holds only
    // the keys that apply.
    if (module.empty() && !dumpable) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    if (!module.empty()) g_variant_dict_insert(&dict, "module", "s", module.c_str());
    if (dumpable) g_variant_dict_insert(&dict, "dumpable", "b", TRUE);
    // g_variant_dict_end gives a floating variant, which the context takes over, so nothing is
    // released here.
    webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                   g_variant_dict_end(&dict));
}

// Tells the automation driver the program's name and version, then connects the signal by which
// the session asks for a view.
void VelantoApp::OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Velanto");
    webkit_application_info_set_version(info, VELANTO_VERSION_MAJOR, VELANTO_VERSION_MINOR,
                                        VELANTO_VERSION_PATCH);
    webkit_automation_session_set_application_info(session, info);
    // The session keeps its own reference to the info, so this one can go.
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(OnCreateWebView), self);
}

WebKitWebView* VelantoApp::OnCreateWebView(WebKitAutomationSession*, gpointer self) {
    // The session drives the one window there is; it never gets a second one.
    auto* app = static_cast<VelantoApp*>(self);
    return app->handler_ != nullptr ? app->handler_->GetFirstView() : nullptr;
}
