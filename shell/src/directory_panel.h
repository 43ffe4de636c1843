// The folder chooser behind the page's "OpenDirectory" request.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

// Shows a folder chooser modal to parent and, when the user confirms a folder, replies to
// request with a message whose name is the folder's path. A cancel or an empty path
// answers nothing.
void RunDirectoryPanel(GtkWindow* parent, WebKitUserMessage* request);
