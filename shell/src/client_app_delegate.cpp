#include "client_app_delegate.h"

#include <glib/gi18n.h>

#include <string>

#include "client_handler.h"
#include "desktop_style.h"
#include "help_window.h"
#include "main_menu.h"
#include "paths.h"
#include "toolkit/message_language.h"
#include "zoom.h"

namespace {

constexpr char kIconResource[] = "/org/velanto/Velanto/org.velanto.Velanto.png";

template <void (ClientAppDelegate::*Method)()>
void Activate(GSimpleAction*, GVariant*, gpointer self) {
    (static_cast<ClientAppDelegate*>(self)->*Method)();
}

}  // namespace

void ClientAppDelegate::CreateApplication(GtkApplication* application) {
    application_ = application;
    const GActionEntry entries[] = {
        {"about", Activate<&ClientAppDelegate::ShowAbout>, nullptr, nullptr, nullptr, {}},
        {"quit",
         Activate<&ClientAppDelegate::TryToTerminateApplication>,
         nullptr,
         nullptr,
         nullptr,
         {}},
        {"minimize", Activate<&ClientAppDelegate::MinimizeWindow>, nullptr, nullptr, nullptr, {}},
        {"help", Activate<&ClientAppDelegate::OpenDocument>, nullptr, nullptr, nullptr, {}},
        {"zoom-in", Activate<&ClientAppDelegate::ZoomIn>, nullptr, nullptr, nullptr, {}},
        {"zoom-out", Activate<&ClientAppDelegate::ZoomOut>, nullptr, nullptr, nullptr, {}},
        {"zoom-reset", Activate<&ClientAppDelegate::ZoomReset>, nullptr, nullptr, nullptr, {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(application), entries, G_N_ELEMENTS(entries),
                                    this);
    const char* quit_accels[] = {"<Primary>q", nullptr};
    const char* minimize_accels[] = {"<Primary>m", nullptr};
    const char* help_accels[] = {"F1", nullptr};
    gtk_application_set_accels_for_action(application, "app.quit", quit_accels);
    gtk_application_set_accels_for_action(application, "app.minimize", minimize_accels);
    gtk_application_set_accels_for_action(application, "app.help", help_accels);
    // The keys browsers use, on the main keyboard and the keypad; Ctrl+= is Ctrl+plus without
    // Shift on most layouts.
    const char* zoom_in_accels[] = {"<Primary>plus", "<Primary>equal", "<Primary>KP_Add", nullptr};
    const char* zoom_out_accels[] = {"<Primary>minus", "<Primary>KP_Subtract", nullptr};
    const char* zoom_reset_accels[] = {"<Primary>0", "<Primary>KP_0", nullptr};
    gtk_application_set_accels_for_action(application, "app.zoom-in", zoom_in_accels);
    gtk_application_set_accels_for_action(application, "app.zoom-out", zoom_out_accels);
    gtk_application_set_accels_for_action(application, "app.zoom-reset", zoom_reset_accels);

    // Our own artwork, also in the build tree where no icon theme knows it; the About
    // dialog shows the default icon as its logo.
    GdkPixbuf* icon = gdk_pixbuf_new_from_resource(kIconResource, nullptr);
    if (icon != nullptr) {
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    } else {
        gtk_window_set_default_icon_name("org.velanto.Velanto");
    }

    FollowDesktopColorScheme();

    if (GMenu* menubar = LoadMainMenu()) {
        gtk_application_set_menubar(application, G_MENU_MODEL(menubar));
        g_object_unref(menubar);
    }
}

void ClientAppDelegate::TryToTerminateApplication() {
    ClientHandler* handler = ClientHandler::GetInstance();
    if (handler != nullptr && !handler->IsClosing()) handler->CloseAllBrowsers(false);
}

namespace {

// How long Help waits for the page to say which screen is on view: a page busy in a slow
// module call must not keep the guide from opening.
constexpr guint kSectionWaitMs = 700;

// One Help request: it opens the guide once, with the page's answer or without it.
struct HelpRequest {
    GtkApplication* application;
    std::string guide;
    bool done = false;
    int owners = 2;  // the page's answer and the timeout

    void Open(const std::string& section) {
        if (done) return;
        done = true;
        ShowHelpWindow(application, guide, section);
    }
    void Release() {
        if (--owners == 0) delete this;
    }
};

// Section names are the guide's ids: letters, digits and hyphens.
bool IsSectionName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        if (!g_ascii_isalnum(c) && c != '-') return false;
    }
    return true;
}

}  // namespace

void ClientAppDelegate::OpenDocument() {
    // The language the menus and the page speak.
    const char* languages = g_getenv("LANGUAGE");
    std::string guide = UserGuidePath(
        ChooseMessageLanguage(languages != nullptr ? languages : "", EnvironmentLocale()));
    if (guide.empty() || application_ == nullptr) return;
    ClientHandler* handler = ClientHandler::GetInstance();
    WebKitWebView* page = handler != nullptr ? handler->GetFirstView() : nullptr;
    if (page == nullptr) {
        ShowHelpWindow(application_, guide, {});
        return;
    }
    // The guide opens at the section of the screen on view.
    auto* request = new HelpRequest{application_, guide};
    webkit_web_view_evaluate_javascript(
        page, "typeof HelpSection === 'function' ? String(HelpSection()) : ''", -1, nullptr,
        nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* help = static_cast<HelpRequest*>(data);
            std::string section;
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(source), result, nullptr)) {
                g_autofree gchar* text = jsc_value_to_string(value);
                if (text != nullptr && IsSectionName(text)) section = text;
                g_object_unref(value);
            }
            help->Open(section);
            help->Release();
        },
        request);
    g_timeout_add(
        kSectionWaitMs,
        [](gpointer data) -> gboolean {
            auto* help = static_cast<HelpRequest*>(data);
            help->Open({});
            help->Release();
            return G_SOURCE_REMOVE;
        },
        request);
}

void ClientAppDelegate::ShowAbout() {
    GtkWindow* parent =
        application_ != nullptr ? gtk_application_get_active_window(application_) : nullptr;
    gtk_show_about_dialog(parent, "program-name", "Velanto", "version", VELANTO_VERSION, "comments",
                          _("Manage your smart card or USB token"), nullptr);
}

void ClientAppDelegate::ZoomIn() {
    zoom::Apply(zoom::ActiveView(application_), zoom::Change::kIn);
}

void ClientAppDelegate::ZoomOut() {
    zoom::Apply(zoom::ActiveView(application_), zoom::Change::kOut);
}

void ClientAppDelegate::ZoomReset() {
    zoom::Apply(zoom::ActiveView(application_), zoom::Change::kReset);
}

void ClientAppDelegate::MinimizeWindow() {
    if (application_ == nullptr) return;
    if (GtkWindow* window = gtk_application_get_active_window(application_)) {
        gtk_window_iconify(window);
    }
}
