// Where the shell finds its pieces: relative to its own executable, so that the build
// tree's stage/ and an installed tree both work.
#pragma once

#include <string>

inline constexpr char kWebExtensionFile[] = "libvelanto-webext.so";

// Directory of the running executable; empty when it cannot be determined.
std::string ExecutableDir();
// <exe dir>/../lib/velanto/web-extensions
std::string WebExtensionsDir();
// <exe dir>/../share/locale
std::string LocaleDir();
// <exe dir>/../share/doc/velanto/user-guide.html: /usr/share/doc/... for a packaged copy;
// with a language such as "fr_CA", the guide in that language (user-guide.fr.html) where there is
// one.
std::string UserGuidePath(const std::string& language = {});
