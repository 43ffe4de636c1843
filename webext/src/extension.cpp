// The web process loads this module and calls its one entry.
#include <sys/prctl.h>
#include <webkit2/webkit-web-extension.h>

#include "extension_settings.h"
#include "module_paths.h"
#include "render_app.h"

using velanto::webext::ExtensionSettings;

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* userData) {
    std::string moduleFile = velanto::webext::ownModuleFile();
    velanto::webext::ModulePaths paths = velanto::webext::modulePathsFromFile(moduleFile);
    ExtensionSettings settings =
        velanto::webext::settingsFromUserData(const_cast<GVariant*>(userData), paths);
    // PINs and passwords pass through this process: no core dump and no other process of
    // the same user (a debugger) may read its memory.
    if (!settings.dumpable) prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    velanto::webext::RenderApp::GetInstance().Start(extension, settings);
}
