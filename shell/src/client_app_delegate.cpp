#include "client_app_delegate.h"

#include <glib/gi18n.h>

#include <string>

#include "client_handler.h"
#include "main_menu.h"
#include "paths.h"
#include "toolkit/message_language.h"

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
    };
    g_action_map_add_action_entries(G_ACTION_MAP(application), entries, G_N_ELEMENTS(entries),
                                    this);
    const char* quit_accels[] = {"<Primary>q", nullptr};
    const char* minimize_accels[] = {"<Primary>m", nullptr};
    const char* help_accels[] = {"F1", nullptr};
    gtk_application_set_accels_for_action(application, "app.quit", quit_accels);
    gtk_application_set_accels_for_action(application, "app.minimize", minimize_accels);
    gtk_application_set_accels_for_action(application, "app.help", help_accels);

    // Our own artwork, also in the build tree where no icon theme knows it; the About
    // dialog shows the default icon as its logo.
    GdkPixbuf* icon = gdk_pixbuf_new_from_resource(kIconResource, nullptr);
    if (icon != nullptr) {
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    } else {
        gtk_window_set_default_icon_name("org.velanto.Velanto");
    }

    if (GMenu* menubar = LoadMainMenu()) {
        gtk_application_set_menubar(application, G_MENU_MODEL(menubar));
        g_object_unref(menubar);
    }
}

void ClientAppDelegate::TryToTerminateApplication() {
    ClientHandler* handler = ClientHandler::GetInstance();
    if (handler != nullptr && !handler->IsClosing()) handler->CloseAllBrowsers(false);
}

void ClientAppDelegate::OpenDocument() {
    // The language the menus and the page speak.
    const char* languages = g_getenv("LANGUAGE");
    std::string guide = UserGuidePath(
        ChooseMessageLanguage(languages != nullptr ? languages : "", EnvironmentLocale()));
    if (guide.empty()) return;
    gchar* uri = g_filename_to_uri(guide.c_str(), nullptr, nullptr);
    if (uri != nullptr) g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    g_free(uri);
}

void ClientAppDelegate::ShowAbout() {
    GtkWindow* parent =
        application_ != nullptr ? gtk_application_get_active_window(application_) : nullptr;
    gtk_show_about_dialog(parent, "program-name", "Velanto", "version", VELANTO_VERSION, "comments",
                          _("Manage your smart card or USB token"), nullptr);
}

void ClientAppDelegate::MinimizeWindow() {
    if (application_ == nullptr) return;
    if (GtkWindow* window = gtk_application_get_active_window(application_)) {
        gtk_window_iconify(window);
    }
}
