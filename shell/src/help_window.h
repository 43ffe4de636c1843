// The user guide in a window of Velanto's own: a second web view that shows the installed
// guide and nothing else. It has no card functions (a web context without the extension) and
// runs no script; a link out of the guide goes to the desktop's default program for it.
#pragma once

#include <gtk/gtk.h>

#include <string>

enum class HelpLink {
    kShowHere,     // a page of the installed guide (or a place in it)
    kOpenOutside,  // a web or mail address: the default program for it
    kRefuse,       // anything else: other files, data:, javascript:, the engine's own pages
};

// What the help window does with a link to uri, the guide's pages living in guide_dir.
HelpLink ClassifyHelpLink(const std::string& uri, const std::string& guide_dir);

// Shows the guide file guide at section (an id in it; empty: its top), in the help window of
// application, which is made the first time and brought forward after.
void ShowHelpWindow(GtkApplication* application, const std::string& guide,
                    const std::string& section);
