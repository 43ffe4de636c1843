#include "data_url.h"

#include <glib.h>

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
    std::string page = "<html><body bgcolor=\"white\"><h2>Failed to load URL ";
    page += EscapeMarkup(failed_url);
    page += " with error ";
    page += EscapeMarkup(error_text);
    page += " (";
    page += std::to_string(error_code);
    page += ").</h2></body></html>";
    return page;
}
