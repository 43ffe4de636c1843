/*
 * Shows the guide in a single reusable window and decides where each link in it may lead.
 * ShowHelpWindow creates the window if there is none, records the guide's folder and loads the
 * page; the view then asks OnDecidePolicy about navigations, which sorts them with
 * ClassifyHelpLink against that folder. The window, its view and the folder live in one global,
 * which is emptied when the window is destroyed. The folder therefore has to be set before a load
 * starts.
 */
#include "help_window.h"

#include <glib/gi18n.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <optional>

#include "test_hooks.h"
#include "zoom.h"

namespace {

constexpr int kHelpWidth = 760;
constexpr int kHelpHeight = 620;

struct HelpWindow {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string guide_dir;
};

HelpWindow g_help;

// The file's real place, links followed; empty when it is not there.
std::string RealPath(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return {};
    std::string result(real);
    free(real);
    return result;
}

bool IsInside(const std::string& path, const std::string& dir) {
    return !dir.empty() && path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

void TellNoProgram(GtkWindow* parent, const std::string& uri) {
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_INFO, GTK_BUTTONS_CLOSE, "%s", _("No program to open this link is installed"));
    // The address is shown as text so that the reader can still copy it by hand; it is passed as
    // an argument, never as the format, since it may contain percent signs.
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog), _("Open it in a web browser or mail program: %s"), uri.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), _("Velanto Help"));
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
}

void OpenOutside(const std::string& uri) {
    g_autofree gchar* scheme = g_uri_parse_scheme(uri.c_str());
    GAppInfo* handler = scheme != nullptr ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
    bool launched = false;
    if (handler != nullptr) {
        // A list of one element on the stack, borrowing the string of uri for the length of the
        // call; nothing in it is to be freed.
        GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
        launched = g_app_info_launch_uris(handler, &uris, nullptr, nullptr);
        g_object_unref(handler);
    }
    if (!launched) TellNoProgram(GTK_WINDOW(g_help.window), uri);
}

// Writes the view's current address to a file when a test asked for it, and does nothing
// otherwise. A view without an address yet gives an empty file.
void RecordShownUri(WebKitWebView* view) {
    std::optional<std::string> file = test_hooks::HelpUriFile();
    if (!file) return;
    const char* uri = webkit_web_view_get_uri(view);
    g_file_set_contents(file->c_str(), uri != nullptr ? uri : "", -1, nullptr);
}

void OnUri(WebKitWebView* view, GParamSpec*, gpointer) {
    RecordShownUri(view);
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) RecordShownUri(view);
}

// Returning TRUE tells the engine that the decision has been made here; FALSE leaves it to the
// engine's default, which goes on with the load. Responses are handled first because they are
// another decision type, without the navigation action that is read below.
gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // A guide page's link to something the engine cannot show is no download.
        if (!webkit_response_policy_decision_is_mime_type_supported(
                WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = target != nullptr ? target : "";
    switch (ClassifyHelpLink(uri, g_help.guide_dir)) {
        case HelpLink::kShowHere:
            if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
            // A guide page asked for a window of its own: this one shows it.
            webkit_web_view_load_uri(view, uri.c_str());
            break;
        case HelpLink::kOpenOutside:
            // Only what the reader clicked leaves the guide.
            if (webkit_navigation_action_is_user_gesture(action)) OpenOutside(uri);
            break;
        case HelpLink::kRefuse:
            break;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void OnDestroy(GtkWidget*, gpointer) {
    // The pointers are dead from here on. With window null again, the next ShowHelpWindow builds a
    // new one instead of presenting a destroyed widget.
    g_help = HelpWindow{};
}

void CreateHelpWindow(GtkApplication* application) {
    // A context of its own: no web-process extension, so no card functions, and nothing kept.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, FALSE);
    webkit_settings_set_enable_html5_local_storage(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    // The view holds its own references to the settings and the context, so the ones from their
    // creation are dropped here.
    g_object_unref(settings);
    g_object_unref(context);
    // The view would otherwise take a dropped file or link as something to load.
    gtk_drag_dest_unset(GTK_WIDGET(view));
    webkit_web_view_set_zoom_level(view, 1.0);

    GtkWidget* window = gtk_application_window_new(application);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
    gtk_window_set_title(GTK_WINDOW(window), _("Velanto Help"));
    gtk_window_set_default_size(GTK_WINDOW(window), kHelpWidth, kHelpHeight);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
    // As in the main view: the engine's menu (reload, back, inspect) has no place here.
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    // Both signals are needed to follow the address: a jump to a section of the same page changes
    // the URI without a new load that finishes.
    g_signal_connect(view, "notify::uri", G_CALLBACK(OnUri), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(OnDestroy), nullptr);
    zoom::Attach(view);
    g_help.window = window;
    g_help.view = view;
}

}  // namespace

HelpLink ClassifyHelpLink(const std::string& uri, const std::string& guide_dir) {
    g_autofree gchar* scheme = g_uri_parse_scheme(uri.c_str());
    if (scheme == nullptr) return HelpLink::kRefuse;
    if (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0 ||
        g_ascii_strcasecmp(scheme, "mailto") == 0)
        return HelpLink::kOpenOutside;
    if (g_ascii_strcasecmp(scheme, "file") != 0) return HelpLink::kRefuse;
    // The fragment names a place in the page and is no part of the file name. Without a # find
    // gives npos, and substr keeps the whole string.
    std::string page = uri.substr(0, uri.find('#'));
    g_autofree gchar* path = g_filename_from_uri(page.c_str(), nullptr, nullptr);
    if (path == nullptr) return HelpLink::kRefuse;
    // Both sides are resolved, so a guide folder that is itself reached through a symbolic link
    // still matches. A missing file gives an empty path, which is inside nothing.
    std::string file = RealPath(path);
    if (!IsInside(file, RealPath(guide_dir)) || !g_str_has_suffix(file.c_str(), ".html") ||
        !g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR))
        return HelpLink::kRefuse;
    return HelpLink::kShowHere;
}

void ShowHelpWindow(GtkApplication* application, const std::string& guide,
                    const std::string& section) {
    g_autofree gchar* dir = g_path_get_dirname(guide.c_str());
    g_autofree gchar* uri = g_filename_to_uri(guide.c_str(), nullptr, nullptr);
    // The conversion fails for a path that is not absolute. Leaving before the window is made
    // avoids showing an empty one.
    if (uri == nullptr) return;
    if (g_help.window == nullptr) CreateHelpWindow(application);
    // Set on each call and before the load below, as OnDecidePolicy checks that very load against
    // it.
    g_help.guide_dir = dir;
    std::string target = uri;
    if (!section.empty()) target += "#" + section;
    webkit_web_view_load_uri(g_help.view, target.c_str());
    gtk_widget_show_all(g_help.window);
    gtk_window_present(GTK_WINDOW(g_help.window));
}
