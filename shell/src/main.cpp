#include <glib.h>
#include <gtk/gtk.h>
#include <libintl.h>
#include <locale.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "client_application.h"
#include "command_line.h"
#include "main_menu.h"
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

// "--module PATH" or "--module=PATH": the PKCS#11 module for this run. A relative path is
// taken from the current folder, as the web process may start elsewhere; a bare file name
// is left to the loader's search, as dlopen does.
std::string ModuleFromArguments(int argc, char** argv) {
    std::string module;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i] != nullptr ? argv[i] : "";
        if (arg == "--") break;
        if (arg == "--module" && i + 1 < argc) {
            module = argv[++i];
        } else if (arg.rfind("--module=", 0) == 0) {
            module = std::string(arg.substr(std::strlen("--module=")));
        }
    }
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
    CommandLine& command_line = CommandLine::GetGlobalCommandLine();
    command_line.InitFromArgv(argc, argv);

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
    app.SetModulePath(ModuleFromArguments(argc, argv));
    ClientApplication application(app, !automation);
    return application.Run(argc > 0 ? argv[0] : "velanto");
}
