/*
 * Changes a web view's zoom along a fixed ladder of levels and keeps the application's zoom
 * actions enabled to match. Wheel events and callers of Apply both end in setting the view's
 * level; the resulting property notification leads to EnableActions. The actions belong to the
 * application while levels belong to views, so only the active window's view decides their state.
 * Attach ties the view to its window under a key, by which ActiveView finds it again.
 */
#include "zoom.h"

#include <cmath>
#include <iterator>

namespace zoom {
namespace {

// Must stay in ascending order, with kMinimum first and kMaximum last, since StepIn and StepOut
// take the first match from their end.
constexpr double kSteps[] = {0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
// Levels closer than this are the same step (the engine gives back what it was set to, but a
// level read from elsewhere may be rounded).
constexpr double kSame = 0.005;
constexpr char kViewKey[] = "velanto-zoomed-view";

// Whole wheel notches, or enough smooth scrolling to make one.
struct WheelState {
    // Part of a notch not used yet, negative for upward scrolling; between events it stays between
    // -1 and 1.
    double pending = 0;
};

void EnableActions(double level) {
    GApplication* application = g_application_get_default();
    if (application == nullptr) return;
    struct Rule {
        const char* name;
        bool enabled;
    };
    // The margin keeps rounding from mattering: at 3.0 zoom-in is off because 3.0 is not below
    // 2.995, and at 1.0 zoom-reset is off.
    const Rule rules[] = {{"zoom-in", level < kMaximum - kSame},
                          {"zoom-out", level > kMinimum + kSame},
                          {"zoom-reset", std::fabs(level - 1.0) > kSame}};
    for (const Rule& rule : rules) {
        GAction* action = g_action_map_lookup_action(G_ACTION_MAP(application), rule.name);
        if (G_IS_SIMPLE_ACTION(action)) {
            g_simple_action_set_enabled(G_SIMPLE_ACTION(action), rule.enabled);
        }
    }
}

void OnLevelChanged(WebKitWebView* view, GParamSpec*, gpointer) {
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    // A change in a background window must not alter the shared actions; OnActiveChanged catches
    // up when that window becomes active.
    if (GTK_IS_WINDOW(window) && !gtk_window_is_active(GTK_WINDOW(window))) return;
    EnableActions(webkit_web_view_get_zoom_level(view));
}

void OnActiveChanged(GtkWindow* window, GParamSpec*, gpointer view) {
    if (gtk_window_is_active(window)) {
        EnableActions(webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)));
    }
}

gboolean OnScroll(GtkWidget* widget, GdkEventScroll* event, gpointer data) {
    // The mask drops Caps Lock and Num Lock, so Ctrl counts with them on, while Ctrl+Shift does
    // not match and scrolls as usual.
    if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
    auto* wheel = static_cast<WheelState*>(data);
    auto* view = WEBKIT_WEB_VIEW(widget);
    switch (event->direction) {
        case GDK_SCROLL_UP:
            Apply(view, Change::kIn);
            return TRUE;
        case GDK_SCROLL_DOWN:
            Apply(view, Change::kOut);
            return TRUE;
        case GDK_SCROLL_SMOOTH:
            // Three events of -0.4 add up to -1.2: one step in, with -0.2 kept for the next event.
            wheel->pending += event->delta_y;
            while (wheel->pending <= -1.0) {
                wheel->pending += 1.0;
                Apply(view, Change::kIn);
            }
            while (wheel->pending >= 1.0) {
                wheel->pending -= 1.0;
                Apply(view, Change::kOut);
            }
            return TRUE;
        default:
            // Sideways with Ctrl held is no zoom, and no scrolling either.
            return TRUE;
    }
}

}  // namespace

double StepIn(double level) {
    for (double step : kSteps) {
        // The margin makes 0.668 count as 0.67, so it goes on to 0.8 and not to 0.67; 1.05 goes to
        // 1.1.
        if (step > level + kSame) return step;
    }
    return kMaximum;
}

double StepOut(double level) {
    for (auto it = std::rbegin(kSteps); it != std::rend(kSteps); ++it) {
        // Searched from the top, so the first level clearly below is the nearest one: 1.05 goes to
        // 1.0.
        if (*it < level - kSame) return *it;
    }
    return kMinimum;
}

void Apply(WebKitWebView* view, Change change) {
    if (view == nullptr) return;
    double level = webkit_web_view_get_zoom_level(view);
    switch (change) {
        case Change::kIn:
            level = StepIn(level);
            break;
        case Change::kOut:
            level = StepOut(level);
            break;
        case Change::kReset:
            level = 1.0;
            break;
    }
    // Setting the level makes the view notify its zoom-level property, which brings OnLevelChanged
    // to update the actions.
    webkit_web_view_set_zoom_level(view, level);
}

void Attach(WebKitWebView* view) {
    // Belongs to the signal connection: the closure's notify function deletes it when the handler
    // goes.
    auto* wheel = new WheelState();
    g_signal_connect_data(
        view, "scroll-event", G_CALLBACK(OnScroll), wheel,
        [](gpointer data, GClosure*) { delete static_cast<WheelState*>(data); }, GConnectFlags{});
    g_signal_connect(view, "notify::zoom-level", G_CALLBACK(OnLevelChanged), nullptr);
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(window)) {
        g_object_set_data(G_OBJECT(window), kViewKey, view);
        // Tied to the view's life as well, so GLib drops the handler when the view is finalized
        // and OnActiveChanged gets no dead pointer.
        g_signal_connect_object(window, "notify::is-active", G_CALLBACK(OnActiveChanged), view,
                                GConnectFlags{});
    }
    // Sets the actions once at the start, before a change has been notified.
    EnableActions(webkit_web_view_get_zoom_level(view));
}

WebKitWebView* ActiveView(GtkApplication* application) {
    GtkWindow* window =
        application != nullptr ? gtk_application_get_active_window(application) : nullptr;
    if (window == nullptr) return nullptr;
    // Null as well for a window that Attach was not called for, since the key is then not set.
    return static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(window), kViewKey));
}

}  // namespace zoom
