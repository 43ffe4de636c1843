#include "client_application.h"

#include <cstdio>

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
    // A copy is already running: leave it alone, without a window of our own.
    if (g_application_get_is_remote(G_APPLICATION(application_))) return 0;

    if (test_hooks::PrintMenuRequested()) {
        GMenuModel* menubar = gtk_application_get_menubar(application_);
        std::fputs(menubar != nullptr ? DescribeMenu(menubar).c_str() : "", stdout);
        return menubar != nullptr ? 0 : 1;
    }
    // Our own switches were read already; the application gets none of them.
    char* argv[] = {const_cast<char*>(program), nullptr};
    return g_application_run(G_APPLICATION(application_), 1, argv);
}

void ClientApplication::OnStartup(GApplication* application, gpointer self) {
    auto* client = static_cast<ClientApplication*>(self);
    client->delegate_.CreateApplication(GTK_APPLICATION(application));
}

void ClientApplication::OnActivate(GApplication* application, gpointer self) {
    auto* client = static_cast<ClientApplication*>(self);
    // Only the first activation creates the window; later ones must not raise it.
    if (client->activated_) return;
    client->activated_ = true;
    client->app_.OnContextInitialized(GTK_APPLICATION(application));
}
