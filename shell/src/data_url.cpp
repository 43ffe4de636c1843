#include "data_url.h"

#include <glib.h>
#include <glib/gi18n.h>

namespace {

std::string TakeString(gchar* text) {
    std::string result(text != nullptr ? text : "");
    g_free(text);
    return result;
}

std::string EscapeMarkup(std::string_view text) {
    std::string valid =
        TakeString(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return TakeString(g_markup_escape_text(valid.c_str(), -1));
}

constexpr char kReloadHandler[] = "window.webkit.messageHandlers.velanto.postMessage('reload')";

}  // namespace

std::string MakeDataUrl(std::string_view mime_type, std::string_view bytes) {
    std::string base64 =
        TakeString(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
    std::string url = "data:";
    url.append(mime_type);
    url += ";base64,";
    // Base64's '+', '/' and '=' are valid in a data URL as they are. Escaping them made the
    // URL a third longer, and parsing the escaped URL cost the program more at start than
    // anything else it does before the page exists.
    url += base64;
    return url;
}

std::string MakeLoadErrorPage(std::string_view failed_url, std::string_view error_text,
                              int error_code) {
    const std::string url = EscapeMarkup(failed_url);
    const std::string text = EscapeMarkup(error_text);
    // TRANSLATORS: the address that failed, the web engine's error text and its code.
    std::string heading = TakeString(g_strdup_printf(_("Failed to load URL %s with error %s (%d)."),
                                                     url.c_str(), text.c_str(), error_code));
    return "<html><body bgcolor=\"white\"><h2>" + heading + "</h2></body></html>";
}

std::string MakeWebProcessEndedPage(std::string_view title, std::string_view explanation,
                                    std::string_view reload) {
    std::string page =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
        // No policy of its own: the document that Reload brings back would inherit it (a
        // data: document takes its opener's), and the view's policy already keeps it offline.
        "<title>Velanto</title></head>"
        "<body style=\"font-family: sans-serif; margin: 3em;\"><h2 id=\"id_ended_title\">";
    page += EscapeMarkup(title);
    page += "</h2><p id=\"id_ended_text\">";
    page += EscapeMarkup(explanation);
    page += "</p><button id=\"id_reload\" autofocus onclick=\"";
    page += kReloadHandler;
    page += "\">";
    page += EscapeMarkup(reload);
    page += "</button></body></html>";
    return page;
}
