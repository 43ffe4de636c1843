/*
 * Keeps GTK's dark preference in step with the desktop's colour scheme over D-Bus.
 * FollowDesktopColorScheme subscribes to the portal's change signal and then sends one
 * asynchronous Read; the reply and later signals pass through the same decoding before Apply
 * touches GTK. A value that cannot be decoded leaves the current style alone. The callbacks share
 * one global, the setting GTK had before the first write.
 */
#include "desktop_style.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettings[] = "org.freedesktop.portal.Settings";
constexpr char kNamespace[] = "org.freedesktop.appearance";
constexpr char kKey[] = "color-scheme";

// What GTK's own settings said before the desktop's scheme was applied: "no preference"
// goes back to it.
std::optional<bool> g_gtk_default;

void Apply(bool dark) {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return;
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    // Taken once, before the first write, because a later call would read back what was set here.
    // With a default of false, dark and then light writes true and then false; with a default of
    // true, wanted stays true whatever the desktop prefers.
    if (!g_gtk_default) g_gtk_default = current != FALSE;
    gboolean wanted = dark || *g_gtk_default;
    if (wanted != current) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", wanted, nullptr);
    }
}

void ApplyValue(GVariant* value) {
    if (std::optional<bool> dark = ColorSchemePrefersDark(value)) Apply(*dark);
}

void OnRead(GObject* source, GAsyncResult* result, gpointer) {
    // No portal (or one without the setting): GTK's own settings stand.
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply == nullptr) return;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    ApplyValue(value);
    g_variant_unref(value);
    g_variant_unref(reply);
}

void OnSettingChanged(GDBusConnection*, const char*, const char*, const char*, const char*,
                      GVariant* parameters, gpointer) {
    const char* space = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    // The & forms borrow both strings from parameters, so only value needs releasing.
    g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
    if (g_strcmp0(space, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) ApplyValue(value);
    g_variant_unref(value);
}

}  // namespace

std::optional<bool> ColorSchemePrefersDark(GVariant* value) {
    if (value == nullptr) return std::nullopt;
    // Older portals answer Read with the value wrapped once more.
    g_autoptr(GVariant) inner = g_variant_ref(value);
    // Removes at most two wrappers: a uint32 1 inside two variants is reached on the second pass
    // and gives true. The new reference is taken before the old one is dropped, since the outer
    // variant may hold the last one on its content.
    for (int depth = 0; depth < 2 && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT); ++depth) {
        GVariant* unwrapped = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = unwrapped;
    }
    if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) return std::nullopt;
    return g_variant_get_uint32(inner) == 1;
}

void FollowDesktopColorScheme() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return;
    // Subscribed before the Read is sent, so that a change made between the two is not missed.
    g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged", kPortalPath,
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnSettingChanged, nullptr,
                                       nullptr);
    g_dbus_connection_call(bus, kPortal, kPortalPath, kSettings, "Read",
                           g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, OnRead, nullptr);
    // The subscription keeps the connection for the life of the process.
    g_object_unref(bus);
}
