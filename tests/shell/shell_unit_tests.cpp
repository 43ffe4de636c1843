/*
 * Checks the parts of the shell that work without opening a window: command line reading, option
 * parsing with its help and error output, data URLs and error pages, menu titles, zoom steps, help
 * links and the colour scheme. Most tests run a table of inputs and expected results through one
 * function and name the failing row in the message. The parser tests go through Parse, which
 * captures both output streams, and the menu tests build their input with MenuBar. Some tests
 * change the environment, the global command line or temporary files, and put these back or clear
 * them at their end.
 */
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "data_url.h"
#include "desktop_style.h"
#include "help_window.h"
#include "main_menu.h"
#include "options.h"
#include "test_hooks.h"
#include "zoom.h"

namespace {

// value is "" both for a switch without a value and for one that is absent, so present is needed
// to tell the two apart.
struct SwitchCase {
    std::vector<const char*> argv;
    const char* name;
    bool present;
    const char* value;
};

TEST(CommandLine, ReadsSwitchesInTheirUsualForms) {
    // Only the first '=' splits, so "--lang=fr=CA" has the value "fr=CA". After a bare "--"
    // nothing is a switch any more, and a word without a dash is not one either.
    const SwitchCase cases[] = {
        {{"velanto", "--enable-chrome-runtime"}, "enable-chrome-runtime", true, ""},
        {{"velanto", "-enable-chrome-runtime"}, "enable-chrome-runtime", true, ""},
        {{"velanto", "--lang=fr=CA"}, "lang", true, "fr=CA"},
        {{"velanto", "--automation", "page.html"}, "automation", true, ""},
        {{"velanto", "--", "--automation"}, "automation", false, ""},
        {{"velanto", "enable-chrome-runtime"}, "enable-chrome-runtime", false, ""},
        {{"velanto"}, "automation", false, ""},
    };
    for (const SwitchCase& c : cases) {
        // A new object for each row, so that no switch carries over from the row before.
        CommandLine line;
        line.InitFromArgv(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(line.HasSwitch(c.name), c.present) << c.argv.back();
        EXPECT_EQ(line.GetSwitchValue(c.name), c.value) << c.argv.back();
    }
    // The plain arguments leave out the program name, the switches and the "--" itself, but keep
    // "--x" because it stands after the "--".
    CommandLine line;
    const char* argv[] = {"velanto", "--automation", "page.html", "--", "--x"};
    line.InitFromArgv(5, argv);
    EXPECT_EQ(line.GetArgs(), (std::vector<std::string>{"page.html", "--x"}));
}

// The environment variable counts only together with --automation: without the switch a set
// variable is ignored, and with the switch but no variable there is no override either.
TEST(TestHooks, ChooserAnswerIsTakenOnlyFromCopiesDrivenByATest) {
    struct Case {
        bool automation;
        const char* value;  // nullptr: unset
        bool overridden;
        bool accepted;
    };
    const Case cases[] = {
        {false, "/home/someone/Documents", false, false},
        {false, "cancel", false, false},
        {true, nullptr, false, false},
        {true, "/tmp/chosen", true, true},
        {true, "cancel", true, false},
    };
    // ChooserAnswerOverride takes no arguments, so the test has to set up the process-wide command
    // line and the environment.
    CommandLine& global = CommandLine::GetGlobalCommandLine();
    for (const Case& c : cases) {
        const char* argv[] = {"velanto", c.automation ? "--automation" : "--enable-chrome-runtime"};
        global.InitFromArgv(2, argv);
        if (c.value != nullptr) {
            g_setenv("VELANTO_TEST_CHOOSER_ANSWER", c.value, TRUE);
        } else {
            g_unsetenv("VELANTO_TEST_CHOOSER_ANSWER");
        }
        auto answer = test_hooks::ChooserAnswerOverride();
        SCOPED_TRACE(std::string(c.value != nullptr ? c.value : "(unset)") +
                     (c.automation ? " with --automation" : " without --automation"));
        // An ASSERT, as the checks below make sense only if the presence of an answer is right.
        ASSERT_EQ(answer.has_value(), c.overridden);
        if (answer) {
            EXPECT_EQ(answer->accepted, c.accepted);
            // "cancel" is an answer and not a path, so the path must then be empty.
            EXPECT_EQ(answer->path, c.accepted ? c.value : "");
        }
    }
    // The environment and the global command line outlive the test, so both are cleared for the
    // tests that run after it.
    g_unsetenv("VELANTO_TEST_CHOOSER_ANSWER");
    global.InitFromArgv(0, nullptr);
}

// Undoes a data URL: checks the prefix, resolves percent escapes and decodes the base64 text. The
// length comes from the decoder, so zero bytes in the body survive. It uses EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value.
std::string DecodeBody(const std::string& url, const std::string& prefix) {
    EXPECT_EQ(url.compare(0, prefix.size(), prefix), 0) << url;
    gchar* unescaped = g_uri_unescape_string(url.c_str() + prefix.size(), nullptr);
    gsize length = 0;
    guchar* bytes = g_base64_decode(unescaped, &length);
    std::string body(reinterpret_cast<char*>(bytes), length);
    g_free(bytes);
    g_free(unescaped);
    return body;
}

TEST(DataUrl, CarriesAnyBytesThroughBase64) {
    // Bytes chosen so that the base64 text holds '+', '/' and '=' padding, which stay as they
    // are: a data URL allows them.
    const std::string inputs[] = {"", "<p>é</p>", std::string("\xfb\xff\xfe\x3e\x3f", 5), "ab"};
    for (const std::string& input : inputs) {
        std::string url = MakeDataUrl("text/html", input);
        // Looks at the text before DecodeBody unescapes it, since afterwards percent escapes would
        // no longer show.
        std::string body = url.substr(std::string("data:text/html;base64,").size());
        EXPECT_EQ(body.find('%'), std::string::npos) << url;
        EXPECT_EQ(DecodeBody(url, "data:text/html;base64,"), input);
    }
    // Worked through: FB FF is 11111011 11111111, split into 111110, 111111 and 1111 filled up to
    // 111100. These are 62, 63 and 60, written '+', '/' and '8', and one '=' pads the group to
    // four.
    EXPECT_EQ(MakeDataUrl("text/html", std::string("\xfb\xff", 2)), "data:text/html;base64,+/8=");
    EXPECT_EQ(MakeDataUrl("text/html", ""), "data:text/html;base64,");
}

TEST(LoadErrorPage, JoinsUrlErrorTextAndCode) {
    EXPECT_EQ(MakeLoadErrorPage("http://example.test/", "Could not connect", 39),
              "<html><body bgcolor=\"white\"><h2>Failed to load URL http://example.test/ with "
              "error Could not connect (39).</h2></body></html>");
    // Empty texts are not replaced by anything, which leaves the two double spaces, and a negative
    // code keeps its sign.
    EXPECT_EQ(MakeLoadErrorPage("", "", -7),
              "<html><body bgcolor=\"white\"><h2>Failed to load URL  with error  (-7)."
              "</h2></body></html>");
}

TEST(LoadErrorPage, OutsideTextCannotBecomeMarkup) {
    std::string page = MakeLoadErrorPage("http://x.test/<script>alert(1)</script>?a=1&b=\"2\"",
                                         "bad <b>thing</b> & more", 1);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    // Each special character is escaped exactly once; escaping twice would turn "&lt;" into
    // "&amp;lt;" and fail here.
    EXPECT_NE(
        page.find("http://x.test/&lt;script&gt;alert(1)&lt;/script&gt;?a=1&amp;b=&quot;2&quot;"),
        std::string::npos);
    EXPECT_NE(page.find("bad &lt;b&gt;thing&lt;/b&gt; &amp; more"), std::string::npos);
    // Text that is not UTF-8 is repaired rather than passed on raw.
    std::string broken = MakeLoadErrorPage("http://x.test/\xff", "e", 1);
    // The byte FF cannot occur in UTF-8, so this fails if the URL is copied into the page
    // unchanged.
    EXPECT_TRUE(g_utf8_validate(broken.c_str(), -1, nullptr));
}

// Builds a menu bar with the given number of items in each submenu, all labelled "x".
GMenu* MenuBar(const std::vector<int>& submenu_sizes) {
    // The caller owns the returned menu and has to unref it.
    GMenu* bar = g_menu_new();
    for (int size : submenu_sizes) {
        GMenu* submenu = g_menu_new();
        for (int i = 0; i < size; ++i) g_menu_append(submenu, "x", "app.none");
        g_menu_append_submenu(bar, "x", G_MENU_MODEL(submenu));
        // The bar holds its own reference to the submenu, so the local one is given up here.
        g_object_unref(submenu);
    }
    return bar;
}

TEST(MainMenu, RetitlesOnlyTheItemsThatExist) {
    struct Case {
        std::vector<int> sizes;
        std::string expected;
    };
    // Each expected line is the item's position, a tab and its label, with submenu items as "1.0".
    // In the first row the menus have more items than there are titles, and the surplus keeps "x".
    // The later rows have fewer: with sizes 2 and 2 the window menu ends after "Zoom In", and an
    // empty bar gives an empty text.
    const Case cases[] = {
        {{3, 5, 1, 2},
         "0\t_Velanto\n0.0\tAbout Velanto\n0.1\tx\n0.2\tQuit\n1\t_Window\n1.0\tMinimize\n"
         "1.1\tZoom In\n1.2\tZoom Out\n1.3\tActual Size\n1.4\tx\n"
         "2\t_Help\n2.0\tVelanto Help\n3\tx\n3.0\tx\n3.1\tx\n"},
        {{2, 2},
         "0\t_Velanto\n0.0\tAbout Velanto\n0.1\tx\n1\t_Window\n1.0\tMinimize\n"
         "1.1\tZoom In\n"},
        {{1}, "0\t_Velanto\n0.0\tAbout Velanto\n"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        GMenu* bar = MenuBar(c.sizes);
        RetitleMainMenu(bar);
        EXPECT_EQ(DescribeMenu(G_MENU_MODEL(bar)), c.expected);
        g_object_unref(bar);
    }
}

// Titles go by position in the bar. The plain first item is left alone, and the submenu after it
// is still treated as the second menu, so it becomes "_Window" and not "_Velanto".
TEST(MainMenu, ItemsWithoutSubmenuKeepTheirPlace) {
    GMenu* bar = g_menu_new();
    g_menu_append(bar, "plain", "app.none");
    GMenu* window = g_menu_new();
    g_menu_append(window, "x", "app.minimize");
    g_menu_append_submenu(bar, "x", G_MENU_MODEL(window));
    g_object_unref(window);
    RetitleMainMenu(bar);
    EXPECT_EQ(DescribeMenu(G_MENU_MODEL(bar)), "0\tplain\n1\t_Window\n1.0\tMinimize\n");
    g_object_unref(bar);
}

// What a command line makes the program do before any window exists.
struct Outcome {
    // Empty when the program should go on and start; otherwise the status to exit with.
    std::optional<int> status;
    std::string out, err;
    std::vector<std::string> switches;
};

// Runs ParseOptions with two streams in memory in place of standard output and standard error.
Outcome Parse(std::vector<const char*> argv) {
    char* out_text = nullptr;
    char* err_text = nullptr;
    size_t out_size = 0, err_size = 0;
    std::FILE* out = open_memstream(&out_text, &out_size);
    std::FILE* err = open_memstream(&err_text, &err_size);
    ParsedOptions parsed = ParseOptions(static_cast<int>(argv.size()), argv.data(), out, err);
    // The buffers and sizes of open_memstream are valid only after a flush or close, so the
    // streams are closed before the texts are read.
    std::fclose(out);
    std::fclose(err);
    // The strings copy the buffers, which belong to the caller of open_memstream and are freed
    // right after.
    Outcome outcome{parsed.exit_status, out_text, err_text, parsed.switches};
    std::free(out_text);
    std::free(err_text);
    return outcome;
}

TEST(Options, HelpAndVersionAnswerOnStandardOutputWithStatusZero) {
    for (const char* help : {"--help", "-h"}) {
        // The program is started by its full path here, yet the usage line must say just
        // "velanto".
        Outcome o = Parse({"/usr/bin/velanto", help});
        EXPECT_EQ(o.status, 0);
        EXPECT_NE(o.out.find("Usage:\n  velanto [OPTION"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("--module=PATH"), std::string::npos);
        EXPECT_NE(o.out.find("--version"), std::string::npos);
        EXPECT_EQ(o.out.find("chrome-runtime"), std::string::npos)
            << "kept only for old command lines";
        EXPECT_EQ(o.out.back(), '\n');
        EXPECT_EQ(o.err, "");
    }
    Outcome version = Parse({"velanto", "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "velanto " VELANTO_VERSION "\n");
    EXPECT_EQ(version.err, "");
    // A mistake wins over a request for help, as with GNU programs.
    EXPECT_EQ(Parse({"velanto", "--help", "--nope"}).status, kUsageStatus);
}

// --help says which module a run with the same options loads, and by which rule.
TEST(Options, HelpTellsTheModuleAndWhyItIsTheOne) {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char folder[] = "/tmp/velanto-options-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string config = std::string(folder) + "/libconf";
    const char* saved = g_getenv("BN_LIBCONF");
    // The value is copied, since the pointer from g_getenv may no longer be valid once g_setenv
    // has run.
    const std::string before = saved ? saved : "";
    g_setenv("BN_LIBCONF", config.c_str(), TRUE);
    struct Case {
        std::vector<const char*> argv;
        std::string file;  // the configuration's text, or none
        std::string expected;
    };
    // The rows go down the order of precedence. --module wins even though the file names another
    // module; then comes the key "module", used as a full path; then "lib", a folder to which
    // /Brennet/libtavrin.so is added; and with neither key the default path.
    const Case cases[] = {
        {{"velanto", "--help", "--module=/opt/card/module.so"},
         "module: /elsewhere.so\n",
         "PKCS#11 module: /opt/card/module.so\n  Chosen with --module.\n"},
        {{"velanto", "--help"},
         "module: /elsewhere.so\n",
         "PKCS#11 module: /elsewhere.so\n  Chosen by the key “module” of the configuration file " +
             config + ".\n"},
        {{"velanto", "--help"},
         "lib: /opt\n",
         "PKCS#11 module: /opt/Brennet/libtavrin.so\n  Chosen by the key “lib” of the "
         "configuration file " +
             config + ".\n"},
        {{"velanto", "--help"},
         "# nothing\n",
         "PKCS#11 module: /usr/local/lib/Brennet/libtavrin.so\n  The maker's module at its default "
         "path: the configuration file " +
             config + " names no other.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        g_file_set_contents(config.c_str(), c.file.c_str(), -1, nullptr);
        Outcome o = Parse(c.argv);
        EXPECT_EQ(o.status, 0);
        // The leading blank line is part of the search, so the module must start a paragraph of
        // its own.
        EXPECT_NE(o.out.find("\n\n" + c.expected), std::string::npos) << o.out;
    }
    // The file has to go first, as g_rmdir removes only an empty folder.
    g_remove(config.c_str());
    g_rmdir(folder);
    if (saved)
        g_setenv("BN_LIBCONF", before.c_str(), TRUE);
    else
        g_unsetenv("BN_LIBCONF");
}

TEST(Options, MistakesGetOneLineAndAHintOnStandardError) {
    // ParseOptions is stricter than CommandLine: "-automation" with one dash and plain arguments,
    // which CommandLine accepts, are mistakes here.
    const std::vector<const char*> mistakes[] = {
        {"velanto", "--nope"},      {"velanto", "-automation"}, {"velanto", "--module"},
        {"velanto", "--version=2"}, {"velanto", "page.html"},   {"velanto", "--", "--automation"},
    };
    for (const auto& argv : mistakes) {
        Outcome o = Parse(argv);
        EXPECT_EQ(o.status, kUsageStatus) << argv.back();
        EXPECT_EQ(o.out, "") << argv.back();
        std::string hint = "\nTry 'velanto --help' for more information.\n";
        // An ASSERT, because with a shorter text the subtraction of sizes below would wrap around.
        ASSERT_GT(o.err.size(), hint.size()) << argv.back();
        EXPECT_EQ(o.err.rfind("velanto: ", 0), 0u) << o.err;
        EXPECT_EQ(o.err.substr(o.err.size() - hint.size()), hint) << o.err;
        // The hint begins with a newline, so the first newline in the output being that one proves
        // that the message takes a single line.
        EXPECT_EQ(o.err.find('\n'), o.err.size() - hint.size()) << "one line before the hint";
    }
}

TEST(Options, AcceptedOptionsReachTheSwitchesInOneForm) {
    // The switches come out in a fixed order and not as typed: --automation is first even when
    // given last. A value given as a separate word is joined with '=', and spaces in it are kept.
    const struct {
        std::vector<const char*> argv;
        std::vector<std::string> switches;
    } cases[] = {
        {{"velanto"}, {}},
        {{"velanto", "--automation"}, {"--automation"}},
        {{"velanto", "--enable-chrome-runtime", "--automation"},
         {"--automation", "--enable-chrome-runtime"}},
        {{"velanto", "--module", "/opt/x y/p11.so"}, {"--module=/opt/x y/p11.so"}},
        {{"velanto", "--module=/usr/lib/a=b.so"}, {"--module=/usr/lib/a=b.so"}},
    };
    for (const auto& c : cases) {
        Outcome o = Parse(c.argv);
        EXPECT_FALSE(o.status.has_value()) << o.err;
        EXPECT_EQ(o.switches, c.switches);
        EXPECT_EQ(o.out + o.err, "");
    }
    // The form handed on reads back as the value given.
    CommandLine line;
    const char* argv[] = {"velanto", "--module=/usr/lib/a=b.so"};
    line.InitFromArgv(2, argv);
    EXPECT_EQ(line.GetSwitchValue("module"), "/usr/lib/a=b.so");
}

TEST(Zoom, StepsRunFromHalfToThreeTimesAndStopAtTheEnds) {
    struct Case {
        double level, in, out;
    };
    // Each row holds a level, the next step in and the next step out. At an end the level stays
    // put: 3.0 gives 3.0. 1.249 counts as the step 1.25 and so moves on to 1.5, whereas 1.2 is a
    // real in-between value and goes to 1.25.
    const Case cases[] = {
        {1.0, 1.1, 0.9},   {0.5, 0.67, 0.5}, {3.0, 3.0, 2.5},
        {2.0, 2.5, 1.75},  {1.2, 1.25, 1.1},  // between steps: the nearest step each way
        {0.3, 0.5, 0.5},   {4.0, 3.0, 3.0},   // outside the range: back inside it
        {1.249, 1.5, 1.1},                    // a level read back rounded is still its own step
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(zoom::StepIn(c.level), c.in) << c.level;
        EXPECT_DOUBLE_EQ(zoom::StepOut(c.level), c.out) << c.level;
    }
    double level = 1.0;
    // The limit of 20 in the loop ends the test with a failure, rather than a hang, if StepIn
    // stops short of the maximum.
    int steps = 0;
    while (level < zoom::kMaximum && steps < 20) level = zoom::StepIn(level), ++steps;
    EXPECT_DOUBLE_EQ(level, 3.0);
    EXPECT_LT(steps, 10) << "Ctrl+plus takes too many presses to reach 300 %";
}

TEST(HelpWindow, ShowsOnlyTheGuidesPagesAndSendsWebLinksOut) {
    g_autofree gchar* base = g_dir_make_tmp("velanto-guide-XXXXXX", nullptr);
    ASSERT_NE(base, nullptr);
    const std::string root = base;
    const std::string guide = root + "/doc";
    g_mkdir_with_parents((guide + "/screenshots").c_str(), 0700);
    // The files outside the guide are created too, so that a refusal comes from where they lie and
    // not from their absence.
    for (const char* name : {"/doc/user-guide.html", "/doc/user-guide.fr.html",
                             "/doc/screenshots/x.png", "/doc-other.html", "/secret.html"}) {
        g_file_set_contents((root + name).c_str(), "x", -1, nullptr);
    }
    // The link's name lies inside the guide but its target does not, so comparing the paths as
    // text would not be enough.
    symlink((root + "/secret.html").c_str(), (guide + "/link.html").c_str());
    const std::string file = "file://" + root;
    struct Case {
        std::string uri;
        HelpLink expected;
    };
    // A page is shown if its file exists in the guide once ".." and links are resolved; the part
    // after '#' does not matter. Web and mail addresses go outside, with the scheme in either
    // case, and other schemes, an image, an empty text and a relative name are refused.
    const Case cases[] = {
        {file + "/doc/user-guide.html", HelpLink::kShowHere},
        {file + "/doc/user-guide.html#certificates", HelpLink::kShowHere},
        {file + "/doc/user-guide.fr.html", HelpLink::kShowHere},
        {file + "/doc/screenshots/../user-guide.html", HelpLink::kShowHere},
        {file + "/doc/../secret.html", HelpLink::kRefuse},
        {file + "/doc-other.html", HelpLink::kRefuse},  // a name that starts like the folder
        {file + "/doc/link.html", HelpLink::kRefuse},   // leads out of the folder
        {file + "/doc/screenshots/x.png", HelpLink::kRefuse},
        {file + "/doc/missing.html", HelpLink::kRefuse},
        {"https://velanto.org/help", HelpLink::kOpenOutside},
        {"HTTP://velanto.org/", HelpLink::kOpenOutside},
        {"mailto:developers@velanto.org", HelpLink::kOpenOutside},
        {"javascript:alert(1)", HelpLink::kRefuse},
        {"data:text/html,<p>x</p>", HelpLink::kRefuse},
        {"about:blank", HelpLink::kRefuse},
        {"ftp://velanto.org/x", HelpLink::kRefuse},
        {"", HelpLink::kRefuse},
        {"user-guide.html", HelpLink::kRefuse},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClassifyHelpLink(c.uri, guide), c.expected) << c.uri;
    }
    g_autofree gchar* command = g_strdup_printf("rm -rf '%s'", base);
    EXPECT_EQ(std::system(command), 0);
}

TEST(DesktopStyle, OnlyPreferDarkAsksForTheDarkStyle) {
    struct Case {
        // Created floating, so each row's value has no owner until the loop sinks it.
        GVariant* value;
        std::optional<bool> dark;
    };
    // The number 1 asks for dark, and 0 and 2 do not. Wrapping variants are peeled off, two deep
    // in the last such row. A value of another type, even a signed 1, gives nullopt, which keeps
    // "not known" apart from "not dark".
    const Case cases[] = {
        {g_variant_new_uint32(1), true},
        {g_variant_new_uint32(0), false},
        {g_variant_new_uint32(2), false},
        {g_variant_new_variant(g_variant_new_uint32(1)), true},  // older portals wrap it again
        {g_variant_new_variant(g_variant_new_variant(g_variant_new_uint32(1))), true},
        {g_variant_new_int32(1), std::nullopt},
        {g_variant_new_string("prefer-dark"), std::nullopt},
    };
    for (const Case& c : cases) {
        // Takes ownership before the value is passed on, so that it stays alive through both calls
        // and the unref below releases it.
        g_variant_ref_sink(c.value);
        g_autofree gchar* text = g_variant_print(c.value, TRUE);
        EXPECT_EQ(ColorSchemePrefersDark(c.value), c.dark) << text;
        g_variant_unref(c.value);
    }
    // No value at all is treated like one of the wrong type.
    EXPECT_EQ(ColorSchemePrefersDark(nullptr), std::nullopt);
}

}  // namespace
