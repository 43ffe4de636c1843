// Pages handed to the web view as data: URLs.
#pragma once

#include <string>
#include <string_view>

// The policy every document of the view gets, as if a server had sent it: no network, no
// frames, no plug-ins; the documents' own inline script and style and data: pictures only.
// Each document narrows it further with a policy of its own.
inline constexpr char kViewContentSecurityPolicy[] =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data:; base-uri 'none'; form-action 'none'";

// "data:<mime>;base64," followed by the base64 of bytes.
std::string MakeDataUrl(std::string_view mime_type, std::string_view bytes);

// The page shown in place of a failed load. The URL and the error text come from outside
// and are escaped before they become markup.
std::string MakeLoadErrorPage(std::string_view failed_url, std::string_view error_text,
                              int error_code);

// The page shown when the page's process has ended (the card module runs there, so a module
// that crashes takes it along). Its Reload button asks the shell, through the "velanto"
// message channel, to start the interface again. The texts are the translated ones.
std::string MakeWebProcessEndedPage(std::string_view title, std::string_view explanation,
                                    std::string_view reload);
