// The application's menu bar and the actions behind it.
#pragma once

#include <gtk/gtk.h>

class ClientAppDelegate {
  public:
    // Builds the menu bar and installs the menu actions on application.
    void CreateApplication(GtkApplication* application);

    // Quit: closes the browsers once, however often it is asked.
    void TryToTerminateApplication();
    // Opens the user guide with the desktop's default viewer; failures are not reported.
    void OpenDocument();
    void ShowAbout();
    void MinimizeWindow();

  private:
    GtkApplication* application_ = nullptr;
};
