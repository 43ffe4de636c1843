// A small UI process for driving the web-process extension in the real engine: it loads
// a page in a WebKitWebView with the extension, answers "OpenDirectory" requests and
// serves the page's requests on the "host" script message channel (checks, results,
// token changes through tavrin-token). Exit status 0 only when the page reported
// "done" with at least one check and no failed check.
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

// Each pointer stays null until its option is given, and the code tests for null to pick its
// fallback. The strings are allocated by the option parser in main, and timeoutSeconds keeps 60
// without --timeout.
struct Options {
    char* extensionsDir = nullptr;
    char* page = nullptr;
    char* config = nullptr;
    char* directoryAnswer = nullptr;
    char* tavrinToken = nullptr;
    char* userData = nullptr;
    int timeoutSeconds = 60;
};

// One Host lives on main's stack and its address is the user data of the signal handlers and the
// timeout, so it must outlive gtk_main. The handlers record what happened here, and main reads the
// outcome after the loop ends.
struct Host {
    Options options;
    // The parsed form of options.userData; null when --user-data was not given, in which case the
    // extension gets no initialization data.
    GVariant* userData = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    int checks = 0;
    int failures = 0;
    // Counts "OpenDirectory" messages, answered or not. Its parity selects the way of answering in
    // onUserMessage, and the page can read it with a "directoryRequests" request.
    int directoryRequests = 0;
    bool done = false;
    bool timedOut = false;
};

// A missing, undefined or null property becomes an empty string, so callers cannot tell it from an
// empty text. Other values are converted as JavaScript would, so the number 5 gives "5".
std::string stringProperty(JSCValue* object, const char* name) {
    g_autoptr(JSCValue) value = jsc_value_object_get_property(object, name);
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return {};
    g_autofree char* text = jsc_value_to_string(value);
    return text ? text : "";
}

// Runs the tool with the strings in request.args and returns an object with status, stdout and
// stderr, owned by the caller. The run is synchronous, so the main loop stands still meanwhile and
// onTimeout cannot fire until the tool has ended.
JSCValue* runTavrinToken(Host* host, JSCValue* request) {
    JSCContext* context = jsc_value_get_context(request);
    g_autoptr(GPtrArray) argv = g_ptr_array_new_with_free_func(g_free);
    // The program takes slot 0, ahead of the page's arguments. Without a tool the slot holds an
    // empty string, but then nothing is started.
    g_ptr_array_add(argv, g_strdup(host->options.tavrinToken ? host->options.tavrinToken : ""));
    g_autoptr(JSCValue) args = jsc_value_object_get_property(request, "args");
    g_autoptr(JSCValue) lengthValue = jsc_value_object_get_property(args, "length");
    // A length that is not a number counts as no arguments.
    int count = jsc_value_is_number(lengthValue) ? jsc_value_to_int32(lengthValue) : 0;
    for (int i = 0; i < count; ++i) {
        g_autoptr(JSCValue) arg = jsc_value_object_get_property_at_index(args, i);
        g_ptr_array_add(argv, jsc_value_to_string(arg));
    }
    // g_spawn_sync finds the end of the arguments by this null entry.
    g_ptr_array_add(argv, nullptr);

    g_autofree char* out = nullptr;
    g_autofree char* err = nullptr;
    int waitStatus = 0;
    g_autoptr(GError) error = nullptr;
    // Stays -1 when the tool was not configured or could not be started, which sets those cases
    // apart from a tool that ran and failed.
    int status = -1;
    if (!host->options.tavrinToken) {
        err = g_strdup("no --tavrin-token given");
    } else if (g_spawn_sync(nullptr, reinterpret_cast<char**>(argv->pdata), nullptr,
                            G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &waitStatus, &error)) {
        // Only success or failure reaches the page: exit code 0 gives 0, while exit code 3 or
        // death by a signal both give 1.
        status = g_spawn_check_wait_status(waitStatus, nullptr) ? 0 : 1;
    } else {
        err = g_strdup(error->message);
    }
    g_autoptr(JSCValue) result = jsc_value_new_object(context, nullptr, nullptr);
    g_autoptr(JSCValue) statusValue = jsc_value_new_number(context, status);
    g_autoptr(JSCValue) outValue = jsc_value_new_string(context, out ? out : "");
    g_autoptr(JSCValue) errValue = jsc_value_new_string(context, err ? err : "");
    jsc_value_object_set_property(result, "status", statusValue);
    jsc_value_object_set_property(result, "stdout", outValue);
    jsc_value_object_set_property(result, "stderr", errValue);
    // The extra reference is the caller's; the one held by g_autoptr is dropped on return.
    return static_cast<JSCValue*>(g_object_ref(result));
}

// Gives -1 when the file cannot be examined, which no real size can be, so the page can tell an
// absent file from an empty one with size 0.
JSCValue* fileSize(JSCValue* request) {
    std::string path = stringProperty(request, "path");
    GStatBuf st;
    double size = g_stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : -1;
    return jsc_value_new_number(jsc_value_get_context(request), size);
}

// The lines of a text file that do not start with `except` (all lines without it); -1 without
// the file.
JSCValue* fileLines(JSCValue* request) {
    std::string path = stringProperty(request, "path");
    std::string except = stringProperty(request, "except");
    g_autofree char* text = nullptr;
    double lines = -1;
    if (g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) {
        lines = 0;
        g_auto(GStrv) parts = g_strsplit(text, "\n", -1);
        for (char** line = parts; *line; ++line) {
            // Empty pieces are not counted, which also drops the one after a final newline. With
            // except "#", the text "a\n\n#b\n" splits into "a", "", "#b" and "", and gives 1.
            if (**line && (except.empty() || !g_str_has_prefix(*line, except.c_str()))) ++lines;
        }
    }
    return jsc_value_new_number(jsc_value_get_context(request), lines);
}

// Completes the asynchronous send and releases whatever came back. A reply or an error is dropped
// and does not count as a failure.
void onPageMessageSent(GObject* view, GAsyncResult* result, gpointer) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(WebKitUserMessage) reply =
        webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
}

// Dispatches on the request's "kind". The branches leave answer null when they have nothing to
// tell, and all of them meet at the single reply at the end, so a new kind needs only a branch.
gboolean onHostMessage(WebKitUserContentManager*, JSCValue* request,
                       WebKitScriptMessageReply* reply, Host* host) {
    JSCContext* context = jsc_value_get_context(request);
    std::string kind = stringProperty(request, "kind");
    g_autoptr(JSCValue) answer = nullptr;
    if (kind == "check") {
        g_autoptr(JSCValue) ok = jsc_value_object_get_property(request, "ok");
        // A check sent without "ok" reads as undefined, converts to false and so counts as failed.
        bool passed = jsc_value_to_boolean(ok);
        ++host->checks;
        if (!passed) ++host->failures;
        std::string detail = stringProperty(request, "detail");
        std::printf("%s %s%s%s\n", passed ? "PASS" : "FAIL",
                    stringProperty(request, "name").c_str(), detail.empty() ? "" : ": ",
                    detail.c_str());
    } else if (kind == "log" || kind == "result") {
        std::printf("%s\n", stringProperty(request, "text").c_str());
    } else if (kind == "tavrin") {
        answer = runTavrinToken(host, request);
    } else if (kind == "fileSize") {
        answer = fileSize(request);
    } else if (kind == "fileLines") {
        answer = fileLines(request);
    } else if (kind == "directoryMessage") {
        // An answer of the UI process's own accord, with or without a request pending.
        std::string path = stringProperty(request, "path");
        // This does not touch directoryRequests, so the page can send such messages without
        // shifting which way the next real request is answered.
        webkit_web_view_send_message_to_page(host->view,
                                             webkit_user_message_new(path.c_str(), nullptr),
                                             nullptr, onPageMessageSent, nullptr);
    } else if (kind == "directoryRequests") {
        answer = jsc_value_new_number(context, host->directoryRequests);
    } else if (kind == "done") {
        host->done = true;
        // This only asks the main loop to end; the handler still runs on to flush the output and
        // send the reply.
        gtk_main_quit();
    } else {
        std::printf("FAIL host: unknown request \"%s\"\n", kind.c_str());
        // Counting this as a failure keeps a misspelt kind from passing unnoticed.
        ++host->failures;
    }
    // Output to a pipe is buffered in blocks, so without the flush the lines so far could be lost
    // if the process were killed.
    std::fflush(stdout);
    // The page waits on a promise for each request, so even a kind without a result is answered,
    // with undefined.
    if (!answer) answer = jsc_value_new_undefined(context);
    webkit_script_message_reply_return_value(reply, answer);
    return TRUE;
}

// Requests are answered in turn as the reply to the request and as a message of their
// own to the page, preceded by one with an empty name, which the extension must ignore.
gboolean onUserMessage(WebKitWebView* view, WebKitUserMessage* message, Host* host) {
    // FALSE leaves messages of other names to further handlers.
    if (g_strcmp0(webkit_user_message_get_name(message), "OpenDirectory") != 0) return FALSE;
    ++host->directoryRequests;
    const char* path = host->options.directoryAnswer;
    if (!path) return TRUE;  // as a cancelled chooser: no answer
    // The counter was raised above, so requests 1, 3, 5 get a direct reply and 2, 4, 6 get the two
    // page messages. A page must ask at least twice to exercise both ways.
    if (host->directoryRequests % 2 == 1) {
        webkit_user_message_send_reply(message, webkit_user_message_new(path, nullptr));
    } else {
        webkit_web_view_send_message_to_page(view, webkit_user_message_new("", nullptr), nullptr,
                                             onPageMessageSent, nullptr);
        webkit_web_view_send_message_to_page(view, webkit_user_message_new(path, nullptr), nullptr,
                                             onPageMessageSent, nullptr);
    }
    return TRUE;
}

// WebKit emits this signal when it is about to start a web process, which is the moment the folder
// and the data must be in place for the extension to load with them.
void onInitializeExtensions(WebKitWebContext* context, Host* host) {
    webkit_web_context_set_web_extensions_directory(context, host->options.extensionsDir);
    if (host->userData)
        webkit_web_context_set_web_extensions_initialization_user_data(context, host->userData);
}

// Fires once. The flag fails the run whatever checks passed before.
gboolean onTimeout(Host* host) {
    host->timedOut = true;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

// A dead web process can no longer send "done", so quitting here ends the run at once instead of
// waiting for the timeout.
gboolean onProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason reason, Host* host) {
    std::printf("FAIL web process ended (reason %d)\n", static_cast<int>(reason));
    ++host->failures;
    gtk_main_quit();
    return FALSE;
}

void onLoadFailed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, Host* host) {
    std::printf("FAIL loading %s: %s\n", uri, error->message);
    // Counted like a failed check, so the run fails even if earlier checks passed.
    ++host->failures;
    gtk_main_quit();
}

}  // namespace

// Returns 2 when the setup fails before the page is loaded, and otherwise 0 or 1 for the outcome
// of the run. Handlers are connected before the load starts so that no early event is missed.
int main(int argc, char** argv) {
    Host host;
    Options& o = host.options;
    GOptionEntry entries[] = {
        // Texts are taken as raw UTF-8 bytes, whatever the locale's encoding.
        {"extensions-dir", 0, 0, G_OPTION_ARG_FILENAME, &o.extensionsDir,
         "Folder of the web-process extension", "DIR"},
        {"page", 0, 0, G_OPTION_ARG_FILENAME, &o.page, "Page to load", "FILE"},
        {"config", 0, 0, G_OPTION_ARG_FILENAME, &o.config,
         "JSON value given to the page as window.hostConfig", "JSON"},
        {"directory-answer", 0, 0, G_OPTION_ARG_FILENAME, &o.directoryAnswer,
         "Path answered to \"OpenDirectory\"", "PATH"},
        {"tavrin-token", 0, 0, G_OPTION_ARG_FILENAME, &o.tavrinToken, "The tavrin-token tool",
         "PROGRAM"},
        {"user-data", 0, 0, G_OPTION_ARG_FILENAME, &o.userData,
         "GVariant text given to the extension as initialization data", "VARIANT"},
        {"timeout", 0, 0, G_OPTION_ARG_INT, &o.timeoutSeconds, "Seconds before giving up", "S"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    g_autoptr(GError) error = nullptr;
    // Parses the options and opens the display. A display that cannot be opened may leave error
    // unset, hence the fallback text.
    if (!gtk_init_with_args(&argc, &argv, "", entries, nullptr, &error)) {
        std::fprintf(stderr, "page-host: %s\n", error ? error->message : "cannot open a display");
        return 2;
    }
    if (!o.extensionsDir || !o.page) {
        std::fprintf(stderr, "page-host: --extensions-dir and --page are required\n");
        return 2;
    }
    if (o.userData) {
        // No expected type is passed, so the text itself decides it and data of the wrong shape
        // can be handed to the extension on purpose.
        host.userData = g_variant_parse(nullptr, o.userData, nullptr, nullptr, &error);
        if (!host.userData) {
            std::fprintf(stderr, "page-host: --user-data: %s\n", error->message);
            return 2;
        }
        g_variant_ref_sink(host.userData);
    }

    WebKitWebContext* context = webkit_web_context_new();
    // Connected before the view exists, so that the first start of a web process already finds the
    // handler.
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(onInitializeExtensions),
                     &host);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The name "host" must match the detail of the signal connected below and the handler name the
    // page uses.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "host",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::host", G_CALLBACK(onHostMessage),
                     &host);
    // The option's text goes into the script as it is, so it must be a valid JavaScript
    // expression: {"a":1} gives window.hostConfig = {"a":1}; and no option gives an empty object.
    g_autofree char* configScript =
        g_strdup_printf("window.hostConfig = %s;", o.config ? o.config : "{}");
    // Injection at document start sets the value before the page's own scripts run; only the top
    // frame receives it.
    WebKitUserScript* script =
        webkit_user_script_new(configScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // Context and content manager can only be set while the view is constructed, so they are
    // passed here and not by later calls.
    host.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", content, nullptr));
    g_signal_connect(host.view, "user-message-received", G_CALLBACK(onUserMessage), &host);
    g_signal_connect(host.view, "web-process-terminated", G_CALLBACK(onProcessGone), &host);
    g_signal_connect(host.view, "load-failed", G_CALLBACK(onLoadFailed), &host);

    host.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(host.window), 750, 520);
    gtk_container_add(GTK_CONTAINER(host.window), GTK_WIDGET(host.view));
    gtk_widget_show_all(host.window);

    // g_filename_to_uri accepts only absolute paths, so a relative --page is first resolved
    // against the current folder.
    g_autofree char* absolute = g_canonicalize_filename(o.page, nullptr);
    g_autofree char* uri = g_filename_to_uri(absolute, nullptr, &error);
    if (!uri) {
        std::fprintf(stderr, "page-host: %s\n", error->message);
        return 2;
    }
    webkit_web_view_load_uri(host.view, uri);
    g_timeout_add_seconds(static_cast<unsigned>(o.timeoutSeconds), G_SOURCE_FUNC(onTimeout), &host);
    // Returns after "done", the timeout, the end of the web process or a failed load; the fields
    // of host tell which.
    gtk_main();

    if (host.timedOut) std::printf("FAIL the page did not finish within %d s\n", o.timeoutSeconds);
    // Failures also include those counted by the host itself, so three passed checks and one
    // unknown request print "3 checks, 1 failed".
    std::printf("%d checks, %d failed, %d directory requests\n", host.checks, host.failures,
                host.directoryRequests);
    bool passed = host.done && !host.timedOut && host.failures == 0 && host.checks > 0;
    gtk_widget_destroy(host.window);
    g_object_unref(content);
    g_object_unref(context);
    if (host.userData) g_variant_unref(host.userData);
    return passed ? 0 : 1;
}
