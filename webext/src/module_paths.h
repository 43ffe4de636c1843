#pragma once

#include <string>

namespace velanto::webext {

// Where the renderer's data lives, derived from the extension module's own file so
// that the build tree (build/stage/...) and an installed tree both work.
struct ModulePaths {
    std::string dataDir;    // <prefix>/share/velanto, catalogues in its locales/ subfolder
    std::string localeDir;  // <prefix>/share/locale, gettext catalogues
};

// moduleFile is <prefix>/lib/velanto/web-extensions/<module>.so.
ModulePaths modulePathsFromFile(const std::string& moduleFile);

// The absolute path of the loaded extension module, or empty when the loader cannot tell.
std::string ownModuleFile();

}  // namespace velanto::webext
