// Page zoom: the steps of Ctrl+plus and Ctrl+minus, and the window's view they act on.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace zoom {

constexpr double kMinimum = 0.5;
constexpr double kMaximum = 3.0;

// The next step above or below level; a level between steps goes to the nearest step that
// way, and the ends stay where they are.
double StepIn(double level);
double StepOut(double level);

enum class Change { kIn, kOut, kReset };

// Changes the zoom of view by one step (or back to 100 %).
void Apply(WebKitWebView* view, Change change);
// Ctrl+wheel on view zooms it; the zoom actions of the application follow its level. view
// must be inside its window already.
void Attach(WebKitWebView* view);
// The zoomed view of the application's active window, or nullptr.
WebKitWebView* ActiveView(GtkApplication* application);

}  // namespace zoom
