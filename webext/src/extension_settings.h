#pragma once

#include <glib.h>

#include <string>

#include "module_paths.h"

namespace velanto::webext {

// What the shell may pass as initialization user data: an a{sv} dictionary whose keys
// are all optional (see webext/README.md). Missing keys keep the module-relative paths.
struct ExtensionSettings {
    std::string dataDir;
    std::string localeDir;
    std::string modulePath;  // "module": the PKCS#11 module for this run
    bool dumpable = false;   // "dumpable": tests that read the process's memory
};

ExtensionSettings settingsFromUserData(GVariant* userData, const ModulePaths& defaults);

}  // namespace velanto::webext
