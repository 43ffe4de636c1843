#include <glib.h>
#include <gtk/gtk.h>
#include <libintl.h>
#include <locale.h>
#include <sys/prctl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client_application.h"
#include "command_line.h"
#include "main_menu.h"
#include "options.h"
#include "paths.h"
#include "test_hooks.h"
#include "toolkit/message_language.h"
#include "velanto_app.h"

namespace {

// Menus, page and policy lines speak one language, chosen here by the rule the renderer also
// applies: LANGUAGE is set to it, and the renderer process inherits that. The user's locale is
// often not installed; C.UTF-8 then keeps UTF-8, and gettext honours LANGUAGE outside the C locale.
void SetUpLocale() {
    if (setlocale(LC_ALL, "") == nullptr) setlocale(LC_ALL, "C.UTF-8");
    const char* languages = g_getenv("LANGUAGE");
    std::string language =
        ChooseMessageLanguage(languages != nullptr ? languages : "", EnvironmentLocale());
    g_setenv("LANGUAGE", language.c_str(), TRUE);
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
    // The PINs typed into the window pass through this process too: no core dump, and no
    // other process of the same user (a debugger) reads its memory.
    if (!test_hooks::DumpableForTests()) prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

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
