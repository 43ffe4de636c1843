#include "toolkit/module_choice.h"

#include <unistd.h>

#include <cstdlib>

#include "toolkit/config_reader.h"

namespace {

// A value of the configuration file, whole; false when the key is not there (or, unless
// `empty`, when its value is empty).
bool ConfigValue(SYS_ConfigHandle* config, const char* key, std::string& value, bool empty) {
    char text[1024] = {};
    int32_t length = sizeof text;
    if (config == nullptr || SYS_ConfigSearchString(config, key, text, &length) != 0 ||
        length < 0 || (length == 0 && !empty))
        return false;
    // A value longer than the buffer is kept too long, so that the loader refuses it as such.
    value.assign(text);
    if (static_cast<std::size_t>(length) > value.size()) value.resize(length, '?');
    return true;
}

}  // namespace

ModuleChoice ChooseModuleFile(const std::string& given, const std::string& proxy) {
    ModuleChoice choice;
    if (!given.empty()) {
        choice.path = given;
        choice.rule = ModuleRule::CommandLine;
        return choice;
    }
    const char* configName = std::getenv("BN_LIBCONF");
    if (configName == nullptr || configName[0] == '\0') configName = kMakersConfigFile;

    SYS_ConfigHandle* config = SYS_ConfigOpen(configName);
    std::string value;
    // An empty "module" value would make dlopen hand back the program itself.
    if (ConfigValue(config, "module", value, false)) {
        choice.path = value;
        choice.rule = ModuleRule::ConfigModule;
    } else if (ConfigValue(config, "lib", value, true)) {
        choice.path = value + kMakersModuleSuffix;
        choice.rule = ModuleRule::ConfigLib;
    } else if (config != nullptr || ::access(kMakersDefaultModule, F_OK) == 0) {
        choice.path = kMakersDefaultModule;
        choice.rule = ModuleRule::MakersDefault;
    } else {
        // Neither a configuration nor the maker's module: the modules that the system
        // registered with p11-kit (OpenSC's, SoftHSM2's), through its proxy.
        choice.path = proxy;
        choice.rule = ModuleRule::P11KitProxy;
    }
    if (config != nullptr && choice.rule != ModuleRule::P11KitProxy) choice.configFile = configName;
    SYS_ConfigClose(config);
    return choice;
}
