// The menu bar: the "MainMenu" resource, retitled through gettext.
#pragma once

#include <gio/gio.h>

#include <string>

inline constexpr char kTextDomain[] = "velanto";

// Loads "MainMenu" from the compiled resources and retitles it; nullptr when the
// resource is missing. The caller owns the result.
GMenu* LoadMainMenu();

// Sets the translated titles of the first three submenus and of the items at fixed
// positions in them. Submenus or items that do not exist are skipped.
void RetitleMainMenu(GMenu* menubar);

// One line per submenu and item: "<submenu>\t<label>" and "<submenu>.<position>\t<label>";
// a section without a label is shown as "-".
std::string DescribeMenu(GMenuModel* menubar);
