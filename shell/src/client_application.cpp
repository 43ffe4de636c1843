#include "client_application.h"

#include <glib/gi18n.h>

#include <cstdio>

#include "client_handler.h"
#include "main_menu.h"
#include "test_hooks.h"
#include "velanto_app.h"

ClientApplication::ClientApplication(VelantoApp& app, bool unique)
    : app_(app),
      application_(gtk_application_new(
          kApplicationId, unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE)) {
    g_signal_connect(application_, "startup", G_CALLBACK(OnStartup), this);
    g_signal_connect(application_, "activate", G_CALLBACK(OnActivate), this);
}

ClientApplication::~ClientApplication() {
    g_object_unref(application_);
}

int ClientApplication::Run(const char* program) {
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
        std::fprintf(stderr, "velanto: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    // Our own switches were read already; the application gets none of them.
    char* argv[] = {const_cast<char*>(program), nullptr};
    // A copy is already running: its window comes forward (the run sends it the activation and
    // leaves the bus cleanly), and this one ends without a window of its own. The running window
    // keeps the module it loaded.
    if (g_application_get_is_remote(G_APPLICATION(application_))) {
        if (!app_.GetModulePath().empty()) {
            g_autofree gchar* note = g_strdup_printf(
                _("Velanto is already running: its window was brought forward and keeps the "
                  "module it was started with; --module %s was not used."),
                app_.GetModulePath().c_str());
            std::fprintf(stderr, "velanto: %s\n", note);
        }
        return g_application_run(G_APPLICATION(application_), 1, argv);
    }

    if (test_hooks::PrintMenuRequested()) {
        GMenuModel* menubar = gtk_application_get_menubar(application_);
        std::fputs(menubar != nullptr ? DescribeMenu(menubar).c_str() : "", stdout);
        return menubar != nullptr ? 0 : 1;
    }
    return g_application_run(G_APPLICATION(application_), 1, argv);
}

GtkWindow* ClientApplication::MainWindow() const {
    std::shared_ptr<ClientHandler> handler = app_.GetDefaultClient();
    WebKitWebView* view = handler != nullptr ? handler->GetFirstView() : nullptr;
    if (view == nullptr) return nullptr;
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    return GTK_IS_WINDOW(window) ? GTK_WINDOW(window) : nullptr;
}

void ClientApplication::OnStartup(GApplication* application, gpointer self) {
    auto* client = static_cast<ClientApplication*>(self);
    client->delegate_.CreateApplication(GTK_APPLICATION(application));
}

void ClientApplication::OnActivate(GApplication* application, gpointer self) {
    auto* client = static_cast<ClientApplication*>(self);
    // The first activation creates the window; a later one (another copy started) brings it
    // forward.
    if (client->activated_) {
        if (GtkWindow* window = client->MainWindow()) gtk_window_present(window);
        return;
    }
    client->activated_ = true;
    client->app_.OnContextInitialized(GTK_APPLICATION(application));
}
