// Loading, initialising and unloading the PKCS#11 module, and the state that
// lives as long as it does.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "module_state.h"
#include "slot_poll.h"
#include "toolkit/module_choice.h"

namespace cardlayer {
namespace {

constexpr const char* kProxyModule = VELANTO_P11KIT_PROXY;
constexpr const char* kMakerName = "Brennet";
constexpr std::size_t kModulePathSize = 128;
// How long zemlor_fini waits for a slot wait to return after C_Finalize before
// it gives up unloading (a module that never releases its waiter stays mapped).
constexpr auto kSlotWaitRelease = std::chrono::seconds(10);

using GetCardValueFn = CK_RV (*)(CK_SLOT_ID, CK_ULONG, CK_ULONG*, void*);
using SetCardValueFn = CK_RV (*)(CK_SLOT_ID, CK_ULONG, CK_ULONG, void*);

// The maker's function list: the standard list, then its two entries.
struct MakersFunctionList {
    CK_FUNCTION_LIST standard;
    GetCardValueFn GetCardValue;
    SetCardValueFn SetCardValue;
};

struct ModuleState {
    std::mutex lifecycle;  // serialises zemlor_init and zemlor_fini

    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    char modulePath[kModulePathSize] = {};
    void* moduleHandle = nullptr;
    CK_FUNCTION_LIST* functionList = nullptr;
    bool moduleInitialized = false;
    GetCardValueFn getCardValue = nullptr;
    SetCardValueFn setCardValue = nullptr;
    bool closing = false;
    std::uint64_t generation = 0;
    int regularCalls = 0;
    int slotWaits = 0;

    std::mutex sessionMutex;
    std::map<CK_SLOT_ID, CK_SESSION_HANDLE> slotSessions;

    std::atomic<const char*> expectedSlotName{nullptr};

    std::mutex chosenMutex;
    std::string chosenModule;  // zemlor_setModulePath; empty: the configured one

    // What the last zemlor_init did, for the window to tell (under `mutex`).
    ModuleChoice lastChoice;
    std::uint8_t outcome = ZEMLOR_LOAD_NOT_TRIED;
    CK_RV outcomeCode = CKR_OK;
    bool infoKnown = false;
    CK_INFO info{};
};

ModuleState& state() {
    static ModuleState instance;
    return instance;
}

void printLoadError(const char* text) {
    std::printf("Error: %s\n", text ? text : "unknown loader error");
    std::fflush(stdout);
}

bool fitInto(char* path, std::size_t size, const std::string& text) {
    if (text.size() >= size || text.size() >= kModulePathSize) return false;
    std::memcpy(path, text.c_str(), text.size() + 1);
    return true;
}

ModuleChoice currentChoice() {
    std::string given;
    {
        ModuleState& s = state();
        std::lock_guard lock(s.chosenMutex);
        given = s.chosenModule;
    }
    return ChooseModuleFile(given, kProxyModule);
}

// The module's path from the configuration; false when it does not fit.
bool locateModule(char* path, std::size_t size, ModuleChoice* chosen = nullptr) {
    ModuleChoice choice = currentChoice();
    const bool fits = fitInto(path, size, choice.path);
    if (chosen) *chosen = std::move(choice);
    return fits;
}

// What a failed load tells the window; the code of a refused call with it.
void noteOutcome(std::uint8_t outcome, CK_RV code = CKR_OK) {
    ModuleState& s = state();
    std::lock_guard lock(s.mutex);
    s.outcome = outcome;
    s.outcomeCode = code;
}

// A file that is not there, as against one the loader cannot use.
bool missingFile(const char* path, const char* loaderError) {
    if (std::strchr(path, '/') != nullptr) return ::access(path, F_OK) != 0;
    return loaderError != nullptr && std::strstr(loaderError, "No such file") != nullptr;
}

bool manufacturerIsMaker(const CK_INFO& info) {
    std::size_t length = sizeof info.manufacturerID;
    while (length > 0 && info.manufacturerID[length - 1] == ' ') --length;
    return length == std::strlen(kMakerName) &&
           std::memcmp(info.manufacturerID, kMakerName, length) == 0;
}

// The maker's name is no proof: a wrapper that passes C_GetInfo through hands out a
// standard list, and the two words after it are then anything. The entries count
// only when the list and both of them lie in the loaded module's own file.
bool entriesOfModule(void* handle, const MakersFunctionList* list) {
    link_map* module = nullptr;
    if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &module) != 0 || module == nullptr)
        return false;
    auto inModule = [&](const void* address) {
        Dl_info found{};
        return address != nullptr && dladdr(address, &found) != 0 && found.dli_fname != nullptr &&
               std::strcmp(found.dli_fname, module->l_name) == 0;
    };
    // The two words are read only once they are known to lie in the module too.
    const auto* end = reinterpret_cast<const char*>(list + 1) - 1;
    return inModule(list) && inModule(end) &&
           inModule(reinterpret_cast<const void*>(list->GetCardValue)) &&
           inModule(reinterpret_cast<const void*>(list->SetCardValue));
}

// C_Initialize with OS locking, since three threads call the module; a module
// that cannot lock that way is initialised without arguments.
CK_RV initializeModule(CK_FUNCTION_LIST* functions) {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = functions->C_Initialize(&args);
    if (rv == CKR_CANT_LOCK) rv = functions->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        noteOutcome(ZEMLOR_LOAD_INITIALIZE_REFUSED, rv);
        return rv;
    }

    GetCardValueFn get = nullptr;
    SetCardValueFn set = nullptr;
    CK_INFO info{};
    ModuleState& s = state();
    void* handle;
    {
        std::lock_guard lock(s.mutex);
        handle = s.moduleHandle;
    }
    const bool infoKnown = functions->C_GetInfo && functions->C_GetInfo(&info) == CKR_OK;
    if (infoKnown && manufacturerIsMaker(info)) {
        auto* makers = reinterpret_cast<MakersFunctionList*>(functions);
        if (entriesOfModule(handle, makers)) {
            get = makers->GetCardValue;
            set = makers->SetCardValue;
        }
    }
    std::lock_guard lock(s.mutex);
    s.moduleInitialized = true;
    s.getCardValue = get;
    s.setCardValue = set;
    s.infoKnown = infoKnown;
    s.info = info;
    s.outcome = ZEMLOR_LOAD_OK;
    s.outcomeCode = CKR_OK;
    return CKR_OK;
}

}  // namespace

ModuleCall::ModuleCall(Kind kind) : kind_(kind) {
    ModuleState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.functionList == nullptr || s.closing) return;
    functions_ = s.functionList;
    if (kind_ == Kind::SlotWait)
        ++s.slotWaits;
    else
        ++s.regularCalls;
}

ModuleCall::~ModuleCall() {
    if (functions_ == nullptr) return;
    ModuleState& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (kind_ == Kind::SlotWait)
            --s.slotWaits;
        else
            --s.regularCalls;
    }
    s.changed.notify_all();
}

bool isMakersModule() {
    ModuleState& s = state();
    std::lock_guard lock(s.mutex);
    return s.getCardValue != nullptr;
}

// Calls one of the maker's card value entries, which other modules do not have.
template <typename Entry, typename... Arguments>
CK_RV callCardValueEntry(Entry ModuleState::*which, Arguments... arguments) {
    ModuleCall call;
    if (!call) return CKR_FUNCTION_NOT_SUPPORTED;
    Entry entry;
    {
        ModuleState& s = state();
        std::lock_guard lock(s.mutex);
        entry = s.*which;
    }
    return entry ? entry(arguments...) : CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV getCardValueRaw(CK_SLOT_ID slot, CK_ULONG type, CK_ULONG* length, void* value) {
    return callCardValueEntry(&ModuleState::getCardValue, slot, type, length, value);
}

CK_RV getCardValue(CK_SLOT_ID slot, CK_ULONG type, void* value, CK_ULONG length) {
    return getCardValueRaw(slot, type, &length, value);
}

CK_RV setCardValue(CK_SLOT_ID slot, CK_ULONG type, std::uint8_t value) {
    return callCardValueEntry(&ModuleState::setCardValue, slot, type, CK_ULONG{1},
                              static_cast<void*>(&value));
}

CK_SESSION_HANDLE getSlotSession(CK_SLOT_ID slot) {
    ModuleState& s = state();
    std::lock_guard lock(s.sessionMutex);
    auto it = s.slotSessions.find(slot);
    return it == s.slotSessions.end() ? 0 : it->second;
}

void setSlotSession(CK_SLOT_ID slot, CK_SESSION_HANDLE session) {
    ModuleState& s = state();
    std::lock_guard lock(s.sessionMutex);
    if (session == 0)
        s.slotSessions.erase(slot);
    else
        s.slotSessions[slot] = session;
}

void clearSlotSession(CK_SLOT_ID slot) {
    setSlotSession(slot, 0);
}

void clearSlotSessionIf(CK_SLOT_ID slot, CK_SESSION_HANDLE session) {
    ModuleState& s = state();
    std::lock_guard lock(s.sessionMutex);
    auto it = s.slotSessions.find(slot);
    if (it != s.slotSessions.end() && it->second == session) s.slotSessions.erase(it);
}

std::uint64_t moduleGeneration() {
    ModuleState& s = state();
    std::lock_guard lock(s.mutex);
    return s.generation;
}

bool sleepWhileLoaded(std::uint64_t generation, std::chrono::milliseconds timeout) {
    ModuleState& s = state();
    std::unique_lock lock(s.mutex);
    auto gone = [&] { return s.closing || s.generation != generation || !s.functionList; };
    s.changed.wait_for(lock, timeout, gone);
    return !gone();
}

const char* expectedSlotName() {
    return state().expectedSlotName.load();
}

}  // namespace cardlayer

using namespace cardlayer;

static CK_RV zemlor_initBody(void) {
    ModuleState& s = state();
    std::lock_guard lifecycle(s.lifecycle);

    CK_FUNCTION_LIST* loaded;
    bool initialized;
    {
        std::lock_guard lock(s.mutex);
        loaded = s.functionList;
        initialized = s.moduleInitialized;
    }
    // Already loaded: only initialise again, so that the loads stay balanced
    // with the one dlclose of zemlor_fini.
    if (loaded != nullptr) {
        if (initialized) return loaded->C_Initialize(nullptr);
        return initializeModule(loaded);
    }

    char path[kModulePathSize] = {};
    ModuleChoice choice;
    const bool fits = locateModule(path, sizeof path, &choice);
    {
        std::lock_guard lock(s.mutex);
        s.lastChoice = choice;
        s.infoKnown = false;
        s.info = CK_INFO{};
    }
    if (!fits) {
        printLoadError("module path does not fit 128 bytes");
        noteOutcome(ZEMLOR_LOAD_PATH_TOO_LONG);
        return CKR_LIBRARY_LOAD_FAILED;
    }

    void* handle = dlopen(path, RTLD_NOW);
    if (handle == nullptr) {
        const char* error = dlerror();
        noteOutcome(missingFile(path, error) ? ZEMLOR_LOAD_MISSING : ZEMLOR_LOAD_NOT_LOADABLE);
        printLoadError(error);
        return CKR_LIBRARY_LOAD_FAILED;
    }
    auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (getFunctionList == nullptr) {
        // dlclose may reset the loader's error text: keep it first.
        const char* error = dlerror();
        std::string text = error ? error : "C_GetFunctionList not found";
        dlclose(handle);
        printLoadError(text.c_str());
        noteOutcome(ZEMLOR_LOAD_NOT_PKCS11);
        return CKR_LIBRARY_LOAD_FAILED;
    }
    CK_FUNCTION_LIST* functions = nullptr;
    CK_RV rv = getFunctionList(&functions);
    if (rv != CKR_OK || functions == nullptr) {
        dlclose(handle);
        noteOutcome(ZEMLOR_LOAD_FUNCTION_LIST_REFUSED, rv != CKR_OK ? rv : CKR_LIBRARY_LOAD_FAILED);
        if (rv != CKR_OK) return rv;
        printLoadError("the module has no function list");
        return CKR_LIBRARY_LOAD_FAILED;
    }
    {
        std::lock_guard lock(s.mutex);
        std::memcpy(s.modulePath, path, sizeof path);
        s.moduleHandle = handle;
        s.functionList = functions;
        s.moduleInitialized = false;
        s.getCardValue = nullptr;
        s.setCardValue = nullptr;
        s.closing = false;
    }
    resetSlotPolling();
    return initializeModule(functions);
}

static CK_RV zemlor_finiBody(void) {
    ModuleState& s = state();
    std::lock_guard lifecycle(s.lifecycle);

    CK_FUNCTION_LIST* functions;
    bool initialized;
    {
        std::unique_lock lock(s.mutex);
        if (s.functionList == nullptr && s.moduleHandle == nullptr) return CKR_OK;
        // No new calls from here; the ones in flight finish first, since
        // C_Finalize beside them is undefined. A slot wait is the exception:
        // C_Finalize is what releases it.
        s.closing = true;
        ++s.generation;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return s.regularCalls == 0; });
        functions = s.functionList;
        initialized = s.moduleInitialized;
    }

    CK_RV rv = CKR_OK;
    if (functions != nullptr && initialized) rv = functions->C_Finalize(nullptr);

    std::unique_lock lock(s.mutex);
    bool released = s.changed.wait_for(lock, kSlotWaitRelease, [&] { return s.slotWaits == 0; });
    if (released && s.moduleHandle != nullptr && dlclose(s.moduleHandle) == 0)
        s.moduleHandle = nullptr;
    if (!released) s.moduleHandle = nullptr;  // still in use: left mapped for good
    s.functionList = nullptr;
    s.moduleInitialized = false;
    s.getCardValue = nullptr;
    s.setCardValue = nullptr;
    s.closing = false;
    // Unloaded, the report tells again what a start would load.
    s.outcome = ZEMLOR_LOAD_NOT_TRIED;
    s.outcomeCode = CKR_OK;
    s.infoKnown = false;
    lock.unlock();
    {
        // Sessions end with C_Finalize; their handles mean nothing afterwards.
        std::lock_guard sessions(s.sessionMutex);
        s.slotSessions.clear();
    }
    resetSlotPolling();
    return rv;
}

extern "C" void zemlor_setModulePath(const char* path) {
    ModuleState& s = state();
    std::lock_guard lock(s.chosenMutex);
    try {
        s.chosenModule = path ? path : "";
    } catch (...) {
        s.chosenModule.clear();  // no memory for the path: the configured module is used
    }
}

extern "C" bool zemlor_chooseModule(char* path, size_t size) {
    if (path == nullptr || size == 0) return false;
    path[0] = '\0';
    try {
        return locateModule(path, size);
    } catch (...) {
        path[0] = '\0';
        return false;
    }
}

namespace {

void copyField(char* to, std::size_t size, const std::string& text) {
    std::memset(to, 0, size);
    std::memcpy(to, text.data(), std::min(text.size(), size - 1));
}

void copyPadded(char* to, std::size_t size, const CK_UTF8CHAR* field, std::size_t width) {
    std::size_t length = width;
    while (length > 0 && field[length - 1] == ' ') --length;
    copyField(to, size, std::string(reinterpret_cast<const char*>(field), length));
}

}  // namespace

extern "C" void zemlor_getModuleReport(ModuleReport* report) {
    if (report == nullptr) return;
    std::memset(report, 0, sizeof *report);
    try {
        ModuleState& s = state();
        std::unique_lock lock(s.mutex);
        ModuleChoice choice = s.lastChoice;
        const bool tried = s.outcome != ZEMLOR_LOAD_NOT_TRIED;
        report->outcome = s.outcome;
        report->code = s.outcomeCode;
        report->infoKnown = s.infoKnown;
        if (s.infoKnown) {
            copyPadded(report->manufacturer, sizeof report->manufacturer, s.info.manufacturerID,
                       sizeof s.info.manufacturerID);
            copyPadded(report->description, sizeof report->description, s.info.libraryDescription,
                       sizeof s.info.libraryDescription);
            report->libraryVersion = s.info.libraryVersion;
            report->cryptokiVersion = s.info.cryptokiVersion;
        }
        lock.unlock();
        // Before any zemlor_init: the module that it would load.
        if (!tried) choice = currentChoice();
        copyField(report->path, sizeof report->path, choice.path);
        copyField(report->configFile, sizeof report->configFile, choice.configFile);
        report->rule = static_cast<std::uint8_t>(choice.rule);
    } catch (...) {
        report->outcome = ZEMLOR_LOAD_NOT_TRIED;  // no memory to tell more
    }
}

extern "C" void zemlor_setSlotName(const char* name) {
    state().expectedSlotName.store(name);
}

// No exception leaves the layer: each entry answers a code instead.
extern "C" CK_RV zemlor_init(void) {
    return guardedCall([&] { return zemlor_initBody(); });
}

extern "C" CK_RV zemlor_fini(void) {
    return guardedCall([&] { return zemlor_finiBody(); });
}
