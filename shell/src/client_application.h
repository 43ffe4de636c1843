// The GTK application object: uniqueness on the session bus and the process's main loop.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "client_app_delegate.h"

class VelantoApp;

class ClientApplication {
  public:
    static constexpr char kApplicationId[] = "org.velanto.Velanto";

    // unique: a second copy finds the first on the session bus, brings its window forward and
    // ends.
    ClientApplication(VelantoApp& app, bool unique);
    ~ClientApplication();
    ClientApplication(const ClientApplication&) = delete;
    ClientApplication& operator=(const ClientApplication&) = delete;

    // Runs until the last window has closed; returns the exit status.
    int Run(const char* program);

  private:
    // The interface's window, once it exists.
    GtkWindow* MainWindow() const;
    static void OnStartup(GApplication* application, gpointer self);
    static void OnActivate(GApplication* application, gpointer self);

    VelantoApp& app_;
    GtkApplication* application_;
    ClientAppDelegate delegate_;
    bool activated_ = false;
};
