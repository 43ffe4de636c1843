#include <glib.h>
#include <gtk/gtk.h>
#include <libintl.h>
#include <locale.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client_application.h"
#include "command_line.h"
#include "main_menu.h"
#include "options.h"
#include "paths.h"
#include "velanto_app.h"

namespace {

// The user's language as gettext expects it ("fr_CA" from "fr_CA.UTF-8@euro").
std::string LanguageFromEnvironment() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = g_getenv(name);
        if (value == nullptr || *value == '\0') continue;
        std::string language(value);
        language = language.substr(0, language.find_first_of(".@"));
        return language;
    }
    return {};
}

void SetUpLocale() {
    if (setlocale(LC_ALL, "") == nullptr) {
        // The user's locale is not installed on this system. Keep UTF-8 and still show
        // the menus in the user's language: gettext honours LANGUAGE outside the C locale.
        setlocale(LC_ALL, "C.UTF-8");
        std::string language = LanguageFromEnvironment();
        const char* chosen = g_getenv("LANGUAGE");
        if (!language.empty() && language != "C" && language != "POSIX" &&
            (chosen == nullptr || *chosen == '\0')) {
            g_setenv("LANGUAGE", language.c_str(), TRUE);
        }
    }
    std::string locale_dir = LocaleDir();
    bindtextdomain(kTextDomain, locale_dir.c_str());
    bind_textdomain_codeset(kTextDomain, "UTF-8");
    textdomain(kTextDomain);
}

// The web engine leaves disk caches to the GL driver, which would keep compiled shaders
// under ~/.cache. Set before any process of the engine starts, so they all inherit it.
void DisableShaderDiskCache() {
    g_setenv("MESA_SHADER_CACHE_DISABLE", "true", FALSE);
    g_setenv("__GL_SHADER_DISK_CACHE", "0", FALSE);
}

// The PKCS#11 module for this run, from --module. A relative path is taken from the
// current folder, as the web process may start elsewhere; a bare file name is left to the
// loader's search, as dlopen does.
std::string ModuleForThisRun(std::string module) {
    if (module.find('/') != std::string::npos && !g_path_is_absolute(module.c_str())) {
        g_autofree char* absolute = g_canonicalize_filename(module.c_str(), nullptr);
        module = absolute;
    }
    return module;
}

}  // namespace

int main(int argc, char** argv) {
    DisableShaderDiskCache();
    SetUpLocale();
    ParsedOptions options = ParseOptions(argc, argv, stdout, stderr);
    if (options.exit_status) return *options.exit_status;
    std::vector<const char*> switches{argc > 0 ? argv[0] : "velanto"};
    for (const std::string& option : options.switches) switches.push_back(option.c_str());
    CommandLine& command_line = CommandLine::GetGlobalCommandLine();
    command_line.InitFromArgv(static_cast<int>(switches.size()), switches.data());

    std::string extension = WebExtensionsDir() + "/" + kWebExtensionFile;
    if (!g_file_test(extension.c_str(), G_FILE_TEST_IS_REGULAR)) {
        std::fprintf(stderr, "velanto: renderer extension not found: %s\n", extension.c_str());
        return 1;
    }

    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        std::fprintf(stderr, "velanto: cannot open display %s\n",
                     display != nullptr ? display : "(none)");
        return 1;
    }

    // Automation copies are started by a test driver, each for its own session.
    bool automation = command_line.HasSwitch("automation");
    VelantoApp app(automation);
    app.SetWindowTitle("Velanto");
    app.SetModulePath(ModuleForThisRun(command_line.GetSwitchValue("module")));
    ClientApplication application(app, !automation);
    return application.Run(argc > 0 ? argv[0] : "velanto");
}
