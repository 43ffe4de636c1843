// Pages handed to the web view as data: URLs.
#pragma once

#include <string>
#include <string_view>

// "data:<mime>;base64," followed by the base64 of bytes.
std::string MakeDataUrl(std::string_view mime_type, std::string_view bytes);

// The page shown in place of a failed load. The URL and the error text come from outside
// and are escaped before they become markup.
std::string MakeLoadErrorPage(std::string_view failed_url, std::string_view error_text,
                              int error_code);
