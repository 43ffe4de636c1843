/*
 * Finds a page's call by name in the PageFunctions table and runs that entry's serve function on
 * the one state this handler owns. Configure stores the settings there and hands on the module
 * path and folders, so it belongs before the calls that depend on them. A folder choice comes back
 * separately, through OpenDirectoryCallback, which completes the waiting directoryTask on the
 * renderer's runner.
 */
#include "bridge/client_v8_handler.h"

#include <unordered_map>

#include "bridge/card_operation_task.h"
#include "bridge/localization.h"
#include "bridge/operation_thread.h"
#include "bridge/slot_watcher.h"
#include "cardlayer/zemlor.h"
#include "page_function.h"

namespace velanto::bridge {

namespace {

const PageFunction* FindFunction(const std::string& name) {
    // Built on the first lookup and never freed. It points into the table, whose entries must
    // therefore stay in place; of two entries with one name, emplace keeps the first.
    static const auto* index = [] {
        auto* byName = new std::unordered_map<std::string, const PageFunction*>();
        for (const PageFunction& f : PageFunctions()) byName->emplace(f.name, &f);
        return byName;
    }();
    auto entry = index->find(name);
    return entry == index->end() ? nullptr : entry->second;
}

}  // namespace

ClientV8Handler::ClientV8Handler() : state_(std::make_unique<HandlerState>()) {}

ClientV8Handler::~ClientV8Handler() = default;

std::shared_ptr<ClientV8Handler> ClientV8Handler::GetInstance() {
    // Never destroyed: its threads may still be inside the module when the process exits.
    static auto* instance = new std::shared_ptr<ClientV8Handler>(new ClientV8Handler());
    return *instance;
}

std::vector<std::string> ClientV8Handler::FunctionNames() {
    std::vector<std::string> names;
    for (const PageFunction& f : PageFunctions()) names.emplace_back(f.name);
    return names;
}

void ClientV8Handler::Configure(const Settings& settings) {
    state_->settings = settings;
    zemlor_setModulePath(settings.modulePath.c_str());
    Localization::getInstance().SetFolders(settings.dataFolder, settings.localeFolder);
}

bool ClientV8Handler::Execute(const std::string& name, const ScriptValueList& arguments,
                              const std::shared_ptr<ScriptContext>& context, ScriptValue& retval) {
    const PageFunction* function = FindFunction(name);
    // False means an unknown name only; a serve function that throws still counts as handled.
    if (!function) return false;
    retval = ScriptValue();
    try {
        function->serve(arguments, *state_, context, retval);
    } catch (...) {
        retval = ScriptValue();  // the page sees undefined rather than an exception
    }
    return true;
}

void ClientV8Handler::OpenDirectoryCallback(const std::string& path) {
    if (!state_->directoryTask) return;
    state_->directoryTask->setChosenDirectory(path);
    std::shared_ptr<TaskRunner> runner = state_->settings.rendererRunner;
    if (!runner) return;
    // The closure holds its own reference, so the task lives until it has run even if
    // directoryTask is replaced meanwhile.
    runner->PostTask([task = state_->directoryTask] { task->Execute(); });
}

}  // namespace velanto::bridge
