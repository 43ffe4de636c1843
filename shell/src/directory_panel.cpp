/*
 * Runs a native folder chooser without blocking and sends the chosen path back as the reply to a
 * web view message. RunDirectoryPanel returns at once; the answer is given later from the main
 * loop, by the dialog's response or, when a test supplies the answer, by an idle callback. Both
 * ways end in Answer, and each carries its state in a heap record that its callback frees.
 */
#include "directory_panel.h"

#include <glib/gi18n.h>

#include <string>

#include "test_hooks.h"

namespace {

struct PanelRequest {
    WebKitUserMessage* request;
    GtkFileChooserNative* chooser;
};

void Answer(WebKitUserMessage* request, bool accepted, const char* filename) {
    if (!accepted || filename == nullptr || *filename == '\0') return;
    // GTK gives the name in the file system's encoding, while a message name has to be UTF-8. A
    // name that cannot be converted gives null and, like a cancel, sends no reply.
    gchar* utf8 = g_filename_to_utf8(filename, -1, nullptr, nullptr, nullptr);
    if (utf8 == nullptr || *utf8 == '\0') {
        g_free(utf8);
        return;
    }
    // The answer travels in the message name; it carries no parameters.
    webkit_user_message_send_reply(request, webkit_user_message_new(utf8, nullptr));
    g_free(utf8);
}

void OnResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* panel = static_cast<PanelRequest*>(data);
    gchar* filename = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    }
    Answer(panel->request, response == GTK_RESPONSE_ACCEPT, filename);
    g_free(filename);
    // Ends the ownership begun in RunDirectoryPanel. The chooser is a plain object, not a widget
    // that a parent destroys, so its creation reference has to be dropped here.
    g_object_unref(panel->request);
    g_object_unref(panel->chooser);
    delete panel;
}

struct OverrideAnswer {
    WebKitUserMessage* request;
    test_hooks::ChooserAnswer answer;
};

gboolean AnswerFromOverride(gpointer data) {
    auto* pending = static_cast<OverrideAnswer*>(data);
    Answer(pending->request, pending->answer.accepted, pending->answer.path.c_str());
    g_object_unref(pending->request);
    delete pending;
    return G_SOURCE_REMOVE;
}

}  // namespace

void RunDirectoryPanel(GtkWindow* parent, WebKitUserMessage* request) {
    if (auto answer = test_hooks::ChooserAnswerOverride()) {
        // Answered later from the main loop, as a real panel would be.
        g_idle_add(AnswerFromOverride,
                   new OverrideAnswer{WEBKIT_USER_MESSAGE(g_object_ref(request)), *answer});
        return;
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        _("Choose a Folder"), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), FALSE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    // Open among the user's folders rather than on an empty list of recent files.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // The extra reference keeps request alive after this function returns, until OnResponse has
    // answered it.
    auto* panel = new PanelRequest{WEBKIT_USER_MESSAGE(g_object_ref(request)), chooser};
    g_signal_connect(chooser, "response", G_CALLBACK(OnResponse), panel);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}
