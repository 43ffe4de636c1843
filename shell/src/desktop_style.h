// The desktop's colour scheme where GTK 3 does not read it: the freedesktop setting
// (org.freedesktop.appearance color-scheme, through the settings portal). When it prefers dark,
// the application asks GTK for its dark style, which the web views follow as
// prefers-color-scheme: dark. GTK's own settings (a dark theme, gtk-application-prefer-dark-theme)
// and a high-contrast theme reach the views without help.
#pragma once

#include <glib.h>

#include <optional>

// Whether a color-scheme value asks for the dark style (1: prefer dark; 0: no preference and
// 2: prefer light do not). A value of another type is no answer.
std::optional<bool> ColorSchemePrefersDark(GVariant* value);

// Reads the setting once (without waiting for it) and follows its changes.
void FollowDesktopColorScheme();
