/*
 * Turns the command line into either an exit status, with its text already printed, or a list of
 * cleaned switches for the run. GOption parses a copy of the arguments into Values; the original
 * is then scanned for a mistake that GOption lets pass. A mistake wins over help, help over
 * version, and version over a normal run. In the last case exit_status stays empty, which tells
 * the caller to go on.
 */
#include "options.h"

#include <glib.h>
#include <glib/gi18n.h>

#include <string_view>

#include "main_menu.h"
#include "toolkit/module_choice.h"

namespace {

std::string ProgramName(int argc, const char* const* argv) {
    if (argc < 1 || argv[0] == nullptr || *argv[0] == '\0') return "velanto";
    g_autofree gchar* base = g_path_get_basename(argv[0]);
    return base;
}

// Targets that GOption writes through pointers, hence gboolean and a raw string instead of C++
// types. GOption allocates module and the destructor frees it, so whatever outlives ParseOptions
// has to be a copy.
struct Values {
    gboolean help = FALSE;
    gboolean version = FALSE;
    gboolean automation = FALSE;
    gboolean chrome_runtime = FALSE;
    gchar* module = nullptr;
    ~Values() { g_free(module); }
};

// GOption takes "--flag=value" for an option without a value and drops the value.
std::string ValueGivenToFlag(int argc, const char* const* argv, const GOptionEntry* entries) {
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") break;
        size_t equals = arg.find('=');
        if (!arg.starts_with("--") || equals == std::string_view::npos) continue;
        std::string_view name = arg.substr(2, equals - 2);
        for (const GOptionEntry* e = entries; e->long_name != nullptr; ++e) {
            if (e->arg == G_OPTION_ARG_NONE && name == e->long_name) {
                g_autofree gchar* text =
                    g_strdup_printf(_("option '--%s' takes no value"), e->long_name);
                return text;
            }
        }
    }
    return {};
}

// Which module a run with these options loads, and which rule of the order chose it.
std::string ModuleLines(const char* given) {
    // Null and an empty path are treated alike here: both go in as an empty string.
    ModuleChoice choice = ChooseModuleFile(given != nullptr ? given : "", VELANTO_P11KIT_PROXY);
    // Points into choice, which has to stay alive and unchanged until the reason has been built.
    const char* config = choice.configFile.c_str();
    g_autofree gchar* reason = nullptr;
    switch (choice.rule) {
        case ModuleRule::CommandLine:
            reason = g_strdup(_("Chosen with --module."));
            break;
        case ModuleRule::ConfigModule:
            reason = g_strdup_printf(_("Chosen by the key “module” of the configuration file %s."),
                                     config);
            break;
        case ModuleRule::ConfigLib:
            reason =
                g_strdup_printf(_("Chosen by the key “lib” of the configuration file %s."), config);
            break;
        case ModuleRule::MakersDefault:
            reason = choice.configFile.empty()
                         ? g_strdup(_("The maker's module at its default path."))
                         : g_strdup_printf(_("The maker's module at its default path: the "
                                             "configuration file %s names no other."),
                                           config);
            break;
        case ModuleRule::P11KitProxy:
            reason =
                g_strdup(_("p11-kit's proxy, which brings every module registered with "
                           "p11-kit: no configuration file names a module and the maker's "
                           "module is not installed."));
            break;
    }
    g_autofree gchar* module = g_strdup_printf(_("PKCS#11 module: %s"), choice.path.c_str());
    // Two lines, the second indented, without a newline at the end; the caller prints them at the
    // end of the help.
    return std::string(module) + "\n  " + reason;
}

}  // namespace

ParsedOptions ParseOptions(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    ParsedOptions result;
    Values values;
    // Cannot be static or shared: the entries hold the addresses of this call's values. The empty
    // entry at the end is the stop mark both for GOption and for the loop in ValueGivenToFlag.
    const GOptionEntry entries[] = {
        {"module", 0, 0, G_OPTION_ARG_FILENAME, &values.module,
         N_("Use the PKCS#11 module in this file instead of the configured one"), N_("PATH")},
        {"automation", 0, 0, G_OPTION_ARG_NONE, &values.automation,
         N_("Let a WebDriver session drive the window (for tests)"), nullptr},
        // Kept for the command lines of the first release; it changes nothing visible.
        {"enable-chrome-runtime", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE,
         &values.chrome_runtime, nullptr, nullptr},
        {"help", 'h', 0, G_OPTION_ARG_NONE, &values.help, N_("Show this help and exit"), nullptr},
        {"version", 0, 0, G_OPTION_ARG_NONE, &values.version, N_("Show the version and exit"),
         nullptr},
        {},
    };

    std::string program = ProgramName(argc, argv);
    GOptionContext* context = g_option_context_new(nullptr);
    // GOption's own help would print to standard output and end the process during the parse. With
    // it off, help is an ordinary flag that can give way to a mistake, goes to out and is able to
    // name the module.
    g_option_context_set_help_enabled(context, FALSE);
    g_option_context_set_translation_domain(context, kTextDomain);
    g_option_context_add_main_entries(context, entries, kTextDomain);
    g_option_context_set_summary(context,
                                 _("Manage a smart card or USB token through its PKCS#11 module."));
    g_option_context_set_description(context, _("The manual page velanto(1) tells more."));

    // GOption consumes what it reads from a copy; what is left are the stray arguments.
    g_auto(GStrv) args = g_new0(gchar*, argc + 1);
    for (int i = 0; i < argc; ++i) args[i] = g_strdup(argv[i] != nullptr ? argv[i] : "");
    GError* error = nullptr;
    bool parsed = g_option_context_parse_strv(context, &args, &error);
    // Scans argv and not args, from which the parse has already removed the options it understood.
    // It runs even after a successful parse, because GOption accepts such an argument without
    // complaint.
    std::string mistake = ValueGivenToFlag(argc, argv, entries);
    if (!mistake.empty()) {
        // This message takes precedence over the parser's own, whose error may not be set at all;
        // g_clear_error accepts both cases.
        g_clear_error(&error);
    } else if (!parsed) {
        mistake = error->message;
        // After a successful parse args[0] is still the program name, so the first stray argument
        // is at args[1]. With argc 0 there is no args[0] and nothing to look at behind it.
        g_error_free(error);
    } else if (args[0] != nullptr && args[1] != nullptr) {
        g_autofree gchar* text = g_strdup_printf(_("unexpected argument '%s'"), args[1]);
        mistake = text;
    }

    if (!mistake.empty()) {
        std::fprintf(err, "%s: %s\n", program.c_str(), mistake.c_str());
        g_autofree gchar* hint =
            g_strdup_printf(_("Try '%s --help' for more information."), program.c_str());
        std::fprintf(err, "%s\n", hint);
        result.exit_status = kUsageStatus;
    } else if (values.help) {
        // Replaces the description set before the parse, because the module lines depend on the
        // value of --module: "--help --module=x" reports x as chosen on the command line.
        std::string description = std::string(_("The manual page velanto(1) tells more.")) +
                                  "\n\n" + ModuleLines(values.module);
        g_option_context_set_description(context, description.c_str());
        g_autofree gchar* help = g_option_context_get_help(context, TRUE, nullptr);
        std::fputs(help, out);
        if (!g_str_has_suffix(help, "\n")) std::fputc('\n', out);
        result.exit_status = 0;
    } else if (values.version) {
        std::fprintf(out, "%s %s\n", program.c_str(), VELANTO_VERSION);
        result.exit_status = 0;
    } else {
        // Rebuilt in the form with an equals sign, so the path stays in one argument with its
        // option: "--module" followed by "a.so" becomes the single switch "--module=a.so". The
        // text is copied before values frees it.
        if (values.module != nullptr)
            result.switches.push_back(std::string("--module=") + values.module);
        if (values.automation) result.switches.emplace_back("--automation");
        if (values.chrome_runtime) result.switches.emplace_back("--enable-chrome-runtime");
    }
    g_option_context_free(context);
    return result;
}
