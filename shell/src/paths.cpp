#include "paths.h"

#include <glib.h>

namespace {

std::string Canonical(const std::string& relative) {
    std::string base = ExecutableDir();
    if (base.empty()) return {};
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

std::string UserGuidePath() {
    return Canonical("../share/doc/velanto/user-guide.html");
}
