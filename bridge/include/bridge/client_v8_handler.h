// The one dispatcher behind the page's native JS_C_ functions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bridge/script_context.h"
#include "bridge/script_value.h"
#include "bridge/task_runner.h"

namespace velanto::bridge {

struct HandlerState;

class ClientV8Handler {
  public:
    // Given once by the adapter when the web process loads it (again to replace).
    struct Settings {
        // The renderer (main) thread's runner; every delivery and script callback runs there.
        std::shared_ptr<TaskRunner> rendererRunner;
        // Renderer data folder (<stage>/share/velanto); catalogues live in its locales/.
        std::string dataFolder;
        // gettext folder of the PIN-policy texts (<stage>/share/locale).
        std::string localeFolder;
        // The PKCS#11 module chosen for this run; empty: the configured one.
        std::string modulePath;
    };

    // Both create the one instance on the first call; it lives until the process ends.
    static std::shared_ptr<ClientV8Handler> GetInstance();
    static std::shared_ptr<ClientV8Handler> GetClientV8Instance() { return GetInstance(); }

    void Configure(const Settings& settings);

    // The names of the native functions, in the order the adapter installs them.
    static std::vector<std::string> FunctionNames();

    // One call of a native function, on the renderer thread. Answers true for the names of
    // FunctionNames() and false for any other; retval stays undefined where the function
    // returns nothing. Never throws. context is the calling page's context (may be null:
    // results are then dropped).
    bool Execute(const std::string& name, const ScriptValueList& arguments,
                 const std::shared_ptr<ScriptContext>& context, ScriptValue& retval);

    // The UI process's answer to "OpenDirectory" (the chosen path, UTF-8), on the renderer
    // thread. Without a pending directory request it does nothing.
    void OpenDirectoryCallback(const std::string& path);

    ~ClientV8Handler();
    ClientV8Handler(const ClientV8Handler&) = delete;
    ClientV8Handler& operator=(const ClientV8Handler&) = delete;

  private:
    ClientV8Handler();
    std::unique_ptr<HandlerState> state_;  // renderer thread only
};

}  // namespace velanto::bridge
