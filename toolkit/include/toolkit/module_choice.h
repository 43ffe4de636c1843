// Which PKCS#11 module a run loads, and by which rule of the order: the program's --module, the
// configuration file's "module" or "lib", the maker's module at its default path, p11-kit's proxy.
#pragma once

#include <string>

enum class ModuleRule {
    CommandLine = 1,    // --module PATH
    ConfigModule = 2,   // the configuration file's "module" key
    ConfigLib = 3,      // the configuration file's "lib" folder
    MakersDefault = 4,  // the maker's module at its default path
    P11KitProxy = 5,    // p11-kit's proxy, with every module registered there
};

struct ModuleChoice {
    std::string path;
    ModuleRule rule = ModuleRule::P11KitProxy;
    // The configuration file that was read, for the rules that come from it; empty otherwise.
    std::string configFile;
};

inline constexpr const char* kMakersConfigFile = "/etc/Brennet/libconf";
inline constexpr const char* kMakersModuleSuffix = "/Brennet/libtavrin.so";
inline constexpr const char* kMakersDefaultModule = "/usr/local/lib/Brennet/libtavrin.so";

// given: the path named on the command line, or empty; proxy: p11-kit's proxy module. The
// configuration file is BN_LIBCONF when that is set and not empty, else the maker's.
ModuleChoice ChooseModuleFile(const std::string& given, const std::string& proxy);
