/*
 * Builds the absolute paths of the shell's data from the folder of its running executable. Each
 * lookup goes through Canonical, which gives an empty string when that folder is unknown, so a
 * caller gets no path that depends on the working directory.
 */
#include "paths.h"

#include <glib.h>

namespace {

std::string Canonical(const std::string& relative) {
    std::string base = ExecutableDir();
    if (base.empty()) return {};
    // The ".." parts are resolved in the text alone, so the target need not exist.
    gchar* path = g_canonicalize_filename(relative.c_str(), base.c_str());
    std::string result(path);
    g_free(path);
    return result;
}

}  // namespace

std::string ExecutableDir() {
    gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
    if (exe == nullptr) return {};
    gchar* dir = g_path_get_dirname(exe);
    std::string result(dir);
    g_free(dir);
    g_free(exe);
    return result;
}

std::string WebExtensionsDir() {
    return Canonical("../lib/velanto/web-extensions");
}

std::string LocaleDir() {
    return Canonical("../share/locale");
}

std::string UserGuidePath(const std::string& language) {
    const std::string code = language.substr(0, language.find('_'));
    // The code becomes part of a file name, so one with a slash or dot is not used: "C.UTF-8" gets
    // the default guide.
    if (!code.empty() && code != "en" && code.find('/') == std::string::npos &&
        code.find('.') == std::string::npos) {
        std::string translated = Canonical("../share/doc/velanto/user-guide." + code + ".html");
        if (!translated.empty() && g_file_test(translated.c_str(), G_FILE_TEST_IS_REGULAR))
            return translated;
    }
    return Canonical("../share/doc/velanto/user-guide.html");
}
