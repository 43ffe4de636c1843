// The web process loads this module and calls its one entry.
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
    velanto::webext::RenderApp::GetInstance().Start(extension, settings);
}
