// The one dispatcher behind the page's native JS_C_ functions.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "bridge/script_context.h"
#include "bridge/script_value.h"
#include "bridge/task_runner.h"

namespace velanto::bridge {

class OperationThread;
class SlotWatcher;
class V8HandlerTask;

// Names of the native functions, in the order the adapter installs them.
inline constexpr std::array<const char*, 24> kNativeFunctionNames = {
    "JS_C_Init",
    "JS_C_GetTokenInfo",
    "JS_C_GetSlotList",
    "JS_C_Login",
    "JS_C_ChangePIN",
    "JS_C_UnblockPIN",
    "JS_C_InitImportCertificate",
    "JS_C_ImportCertificate",
    "JS_C_FinalImportCertificate",
    "JS_C_ExportCertificate",
    "JS_C_GetCertificateDetails",
    "JS_C_DeleteCertificate",
    "JS_C_GetPinPolicy",
    "JS_C_Uninit",
    "JS_C_RegisterCallback",
    "JS_C_Logout",
    "JS_C_ExportCertificateFile",
    "JS_C_GetAppVersion",
    "JS_C_GetUserDefaultLocale",
    "JS_C_GetLocales",
    "JS_C_GetDirectory",
    "JS_C_GetKeyPairChoices",
    "JS_C_GenerateKeyPair",
    "JS_C_CreateCertificateRequest",
};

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

    // One call of a native function, on the renderer thread. Answers true for the 21 names and
    // false for any other; retval stays undefined where the function returns nothing. Never
    // throws. context is the calling page's context (may be null: results are then dropped).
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
    // Implementations of the functions live in the dispatcher's source files.
    friend struct Dispatch;

    // Touched on the renderer thread only.
    Settings settings_;
    std::unique_ptr<OperationThread> operationThread;
    std::unique_ptr<SlotWatcher> slotWatcher;
    std::shared_ptr<V8HandlerTask> directoryTask;
    std::shared_ptr<ScriptFunction> directoryCallback;
};

}  // namespace velanto::bridge
