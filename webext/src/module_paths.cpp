#include "module_paths.h"

#include <dlfcn.h>
#include <glib.h>

#include <climits>
#include <cstdlib>

namespace velanto::webext {

ModulePaths modulePathsFromFile(const std::string& moduleFile) {
    g_autofree char* absolute = g_canonicalize_filename(moduleFile.c_str(), nullptr);
    g_autofree char* moduleDir = g_path_get_dirname(absolute);
    g_autofree char* prefixRaw = g_build_filename(moduleDir, "..", "..", "..", nullptr);
    g_autofree char* prefix = g_canonicalize_filename(prefixRaw, nullptr);
    g_autofree char* data = g_build_filename(prefix, "share", "velanto", nullptr);
    g_autofree char* locale = g_build_filename(prefix, "share", "locale", nullptr);
    return {data, locale};
}

std::string ownModuleFile() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ownModuleFile), &info) == 0 || !info.dli_fname) return {};
    // Resolve symlinks so that a linked module still finds the tree it was installed into.
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved)) return resolved;
    return info.dli_fname;
}

}  // namespace velanto::webext
