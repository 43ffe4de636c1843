/*
 * Builds the settings from the dictionary given at start. The module-relative paths are set first,
 * and each usable key then replaces its default; a text of the wrong type or an empty one is
 * reported and ignored, so bad data never stops the start.
 */
#include "extension_settings.h"

namespace velanto::webext {

namespace {

void takeString(GVariantDict* dict, const char* key, std::string& out) {
    g_autoptr(GVariant) value = g_variant_dict_lookup_value(dict, key, nullptr);
    if (!value) return;
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        g_warning("velanto-webext: ignoring setting \"%s\" of type %s, expected s", key,
                  g_variant_get_type_string(value));
        return;
    }
    const char* text = g_variant_get_string(value, nullptr);
    if (!*text) {
        g_warning("velanto-webext: ignoring empty setting \"%s\"", key);
        return;
    }
    // Copied here, because the text belongs to value, which is released on return.
    out = text;
}

}  // namespace

ExtensionSettings settingsFromUserData(GVariant* userData, const ModulePaths& defaults) {
    ExtensionSettings settings{defaults.dataDir, defaults.localeDir, {}};
    if (!userData) return settings;
    if (!g_variant_is_of_type(userData, G_VARIANT_TYPE_VARDICT)) {
        g_warning("velanto-webext: ignoring initialization data of type %s, expected a{sv}",
                  g_variant_get_type_string(userData));
        return settings;
    }
    g_auto(GVariantDict) dict;
    g_variant_dict_init(&dict, userData);
    takeString(&dict, "data-dir", settings.dataDir);
    takeString(&dict, "locale-dir", settings.localeDir);
    takeString(&dict, "module", settings.modulePath);
    // A gboolean is an int, so it cannot be read straight into the bool. If the key is missing or
    // not a boolean, the lookup fails and dumpable stays false.
    gboolean dumpable = FALSE;
    if (g_variant_dict_lookup(&dict, "dumpable", "b", &dumpable)) settings.dumpable = dumpable;
    return settings;
}

}  // namespace velanto::webext
