/* The floor the start-up benchmark compares Velanto with: one WebKitGTK view in a window of
 * Velanto's size, with Velanto's web-context settings, loading a one-line page.
 *
 *   bare_view [--automation]
 *
 * With --automation, WebKitWebDriver can drive it the way it drives Velanto. */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* Shows a single fixed page in a fixed-size window and runs until that window is destroyed. The
   page is a data URL, so loading it needs neither network nor file. main builds context, settings,
   view and window in that order, because the view takes the first two at construction. Under
   automation, the context's signal leads to on_automation_started, which in turn connects the
   handler that hands out the view. */
static const char kPage[] = "data:text/html,<!DOCTYPE html><title>bare</title><p>Bare view</p>";

static WebKitWebView* view;

static WebKitWebView* on_create_web_view(WebKitAutomationSession* session, gpointer data) {
    (void)session;
    (void)data;
    /* A session gets the view already on screen, not a new one. The view is kept in a static so
       that this handler can reach it. */
    return view;
}

static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                  gpointer data) {
    (void)context;
    (void)data;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "bare_view");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), NULL);
}

int main(int argc, char** argv) {
    gboolean automation = argc > 1 && strcmp(argv[1], "--automation") == 0;
    /* Velanto sets these before any engine process starts. */
    g_setenv("MESA_SHADER_CACHE_DISABLE", "true", FALSE);
    /* FALSE keeps a value that the caller's environment already has. */
    g_setenv("__GL_SHADER_DISK_CACHE", "0", FALSE);
    gtk_init(NULL, NULL);

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_website_data_manager_set_persistent_credential_storage_enabled(
        webkit_web_context_get_website_data_manager(context), FALSE);
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), NULL);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_html5_local_storage(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    /* The context and the automation flag can be given only at construction, hence g_object_new
       with properties instead of setters afterwards. */
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                        settings, "is-controlled-by-automation", automation, NULL));
    /* The view holds its own reference to the settings. */
    g_object_unref(settings);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare_view");
    gtk_window_set_default_size(GTK_WINDOW(window), 750, 520);
    gtk_window_move(GTK_WINDOW(window), 400, 200);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    /* Closing the window ends gtk_main, after which main releases the context and returns. */
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    webkit_web_view_load_uri(view, kPage);
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(context);
    return 0;
}
