// The application's menu bar and the actions behind it.
#pragma once

#include <gtk/gtk.h>

class ClientAppDelegate {
  public:
    // Builds the menu bar and installs the menu actions on application.
    void CreateApplication(GtkApplication* application);

    // Quit: closes the browsers once, however often it is asked.
    void TryToTerminateApplication();
    // Opens the user guide in Velanto's help window, at the section of the screen on view.
    void OpenDocument();
    void ShowAbout();
    void MinimizeWindow();
    // The page of the active window one zoom step larger, smaller, or at 100 %.
    void ZoomIn();
    void ZoomOut();
    void ZoomReset();

  private:
    GtkApplication* application_ = nullptr;
};
