// A PKCS#11 module that forwards every call to the module named by
// CERT_PROXY_TARGET and counts and records the calls. With
// CERT_PROXY_REFUSE_PRIVATE set it refuses private key objects marked private,
// as some cards do. With CERT_PROXY_COUNT_FILE set, C_Finalize writes the number
// of calls there (for programs that cannot be asked, such as pkcs11-tool); with
// CERT_PROXY_LOG_FILE set, each call's name is appended there as it is made.
// CERT_PROXY_REFUSE_CLASS=N refuses objects of class N; with CERT_PROXY_PARTIAL
// set, a refused object is created all the same, as some modules leave one behind.
// With CERT_PROXY_HIDE_VALUES set, no CKA_VALUE is given out (sensitive).
// CERT_PROXY_TOKEN_FLAGS_SET and _CLEAR (numbers) rewrite CK_TOKEN_INFO.flags,
// for the PIN states a module sets only after many wrong PINs. With
// CERT_PROXY_REVERSE_SEARCHES set, every second search gives its objects in
// the reverse order.
// CERT_PROXY_HIDE_MECHANISM=N[,N...] leaves those mechanisms out of C_GetMechanismList.
// Tests steer faults through cert_proxy_fail: a chosen call (C_CreateObject of a
// chosen class only, if one is given) answers a chosen code without reaching the
// module, a number of times or until cert_proxy_fail is called with no name;
// cert_proxy_fail_skip lets the next matching calls through first.
// cert_proxy_fail_slot makes C_GetSlotInfo or C_GetTokenInfo of one slot answer a
// code (C_GetSlotInfo with CKR_OK: the slot answers but holds no token).
// cert_proxy_huge_lengths makes C_GetAttributeValue report lengths no buffer can hold.
// Programs that cannot call in (the application under an end-to-end test) set
// CERT_PROXY_FAIL_CALL and CERT_PROXY_FAIL_CODE for a fault from the start.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../pkcs11_functions.h"

namespace {

using GetCardValueFn = CK_RV (*)(CK_SLOT_ID, CK_ULONG, CK_ULONG*, void*);
using SetCardValueFn = CK_RV (*)(CK_SLOT_ID, CK_ULONG, CK_ULONG, void*);

struct ExtendedList {
    CK_FUNCTION_LIST standard;
    GetCardValueFn GetCardValue;
    SetCardValueFn SetCardValue;
};

ExtendedList proxy;
ExtendedList* target = nullptr;
std::atomic<bool> targetIsMaker{false};
std::atomic<unsigned long> callCount{0};
std::mutex logMutex;
std::string callLog;

std::mutex faultMutex;
std::string faultCall;
CK_RV faultCode = CKR_OK;
CK_OBJECT_CLASS faultClass = ~0UL;
unsigned long faultTimes = 0;  // 0: until ended
unsigned long faultSkip = 0;   // matching calls still let through
std::atomic<bool> hugeLengths{false};
std::map<std::pair<std::string, CK_SLOT_ID>, CK_RV> slotFaults;

// The fault set for this call on this slot, if any.
bool slotFault(const char* name, CK_SLOT_ID slot, CK_RV* code) {
    std::lock_guard lock(faultMutex);
    auto it = slotFaults.find({name, slot});
    if (it == slotFaults.end()) return false;
    *code = it->second;
    return true;
}

// The code a call answers in place of the module's, or CKR_OK to forward it.
CK_RV injected(const char* name, CK_OBJECT_CLASS objectClass = ~0UL) {
    std::lock_guard lock(faultMutex);
    if (faultCall != name) return CKR_OK;
    if (faultClass != ~0UL && faultClass != objectClass) return CKR_OK;
    if (faultSkip > 0) {
        --faultSkip;
        return CKR_OK;
    }
    CK_RV code = faultCode;
    if (faultTimes > 0 && --faultTimes == 0) faultCall.clear();
    return code;
}

void record(const char* name) {
    ++callCount;
    std::lock_guard lock(logMutex);
    callLog += name;
    callLog += '\n';
    static FILE* const logFile = [] {
        const char* path = std::getenv("CERT_PROXY_LOG_FILE");
        return path && *path ? std::fopen(path, "a") : nullptr;
    }();
    if (logFile) {
        std::fprintf(logFile, "%s\n", name);
        std::fflush(logFile);
    }
}

bool setting(const char* name) {
    const char* value = std::getenv(name);
    return value && *value && *value != '0';
}

CK_RV createObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count,
                   CK_OBJECT_HANDLE* object) {
    record("C_CreateObject");
    CK_OBJECT_CLASS objectClass = ~0UL;
    bool markedPrivate = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = attributes[i];
        if (a.type == CKA_CLASS && a.ulValueLen == sizeof(CK_OBJECT_CLASS))
            objectClass = *static_cast<CK_OBJECT_CLASS*>(a.pValue);
        if (a.type == CKA_PRIVATE && a.ulValueLen == 1)
            markedPrivate = *static_cast<CK_BBOOL*>(a.pValue) != CK_FALSE;
    }
    if (CK_RV rv = injected("C_CreateObject", objectClass); rv != CKR_OK) return rv;
    if (setting("CERT_PROXY_REFUSE_PRIVATE") && objectClass == CKO_PRIVATE_KEY && markedPrivate)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    const char* refused = std::getenv("CERT_PROXY_REFUSE_CLASS");
    if (refused && *refused && std::strtoul(refused, nullptr, 10) == objectClass) {
        if (setting("CERT_PROXY_PARTIAL"))
            target->standard.C_CreateObject(session, attributes, count, object);
        return CKR_TEMPLATE_INCONSISTENT;
    }
    return target->standard.C_CreateObject(session, attributes, count, object);
}

CK_RV getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE* attributes, CK_ULONG count) {
    record("C_GetAttributeValue");
    if (CK_RV rv = injected("C_GetAttributeValue"); rv != CKR_OK) return rv;
    CK_RV rv = target->standard.C_GetAttributeValue(session, object, attributes, count);
    if (hugeLengths) {
        bool lengthsOnly = true;
        for (CK_ULONG i = 0; i < count; ++i) {
            lengthsOnly = lengthsOnly && attributes[i].pValue == nullptr;
            // Beyond what any vector may hold, one short of "unavailable".
            attributes[i].ulValueLen = ~CK_ULONG(0) - 1;
        }
        return lengthsOnly ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    if (!setting("CERT_PROXY_HIDE_VALUES")) return rv;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (attributes[i].type != CKA_VALUE) continue;
        attributes[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_SENSITIVE;
    }
    return rv;
}

CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
    record("C_GetSlotInfo");
    if (CK_RV rv = injected("C_GetSlotInfo"); rv != CKR_OK) return rv;
    CK_RV fault = CKR_OK;
    const bool faulty = slotFault("C_GetSlotInfo", slot, &fault);
    if (faulty && fault != CKR_OK) return fault;
    CK_RV rv = target->standard.C_GetSlotInfo(slot, info);
    if (rv == CKR_OK && faulty && info) info->flags &= ~CKF_TOKEN_PRESENT;
    return rv;
}

CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
    record("C_GetTokenInfo");
    if (CK_RV rv = injected("C_GetTokenInfo"); rv != CKR_OK) return rv;
    if (CK_RV fault = CKR_OK; slotFault("C_GetTokenInfo", slot, &fault)) return fault;
    CK_RV rv = target->standard.C_GetTokenInfo(slot, info);
    if (rv != CKR_OK || info == nullptr) return rv;
    if (const char* set = std::getenv("CERT_PROXY_TOKEN_FLAGS_SET"))
        info->flags |= std::strtoul(set, nullptr, 0);
    if (const char* clear = std::getenv("CERT_PROXY_TOKEN_FLAGS_CLEAR"))
        info->flags &= ~std::strtoul(clear, nullptr, 0);
    return rv;
}

std::mutex searchMutex;
unsigned long searches = 0;
std::map<CK_SESSION_HANDLE, std::vector<CK_OBJECT_HANDLE>> reversedResults;

CK_RV findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count) {
    record("C_FindObjectsInit");
    if (CK_RV rv = injected("C_FindObjectsInit"); rv != CKR_OK) return rv;
    CK_RV rv = target->standard.C_FindObjectsInit(session, attributes, count);
    if (rv != CKR_OK || !setting("CERT_PROXY_REVERSE_SEARCHES")) return rv;
    std::lock_guard lock(searchMutex);
    if (++searches % 2 != 0) return rv;
    std::vector<CK_OBJECT_HANDLE> all;
    CK_OBJECT_HANDLE batch[64];
    for (CK_ULONG found = 0;; all.insert(all.end(), batch, batch + found)) {
        if (target->standard.C_FindObjects(session, batch, 64, &found) != CKR_OK || found == 0)
            break;
    }
    std::reverse(all.begin(), all.end());
    reversedResults[session] = std::move(all);
    return rv;
}

CK_RV findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG most,
                  CK_ULONG* count) {
    record("C_FindObjects");
    if (CK_RV rv = injected("C_FindObjects"); rv != CKR_OK) return rv;
    {
        std::lock_guard lock(searchMutex);
        auto held = reversedResults.find(session);
        if (held != reversedResults.end()) {
            std::vector<CK_OBJECT_HANDLE>& left = held->second;
            const CK_ULONG n = std::min<CK_ULONG>(most, left.size());
            std::copy(left.begin(), left.begin() + n, objects);
            left.erase(left.begin(), left.begin() + n);
            *count = n;
            return CKR_OK;
        }
    }
    return target->standard.C_FindObjects(session, objects, most, count);
}

CK_RV findObjectsFinal(CK_SESSION_HANDLE session) {
    record("C_FindObjectsFinal");
    if (CK_RV rv = injected("C_FindObjectsFinal"); rv != CKR_OK) return rv;
    {
        std::lock_guard lock(searchMutex);
        reversedResults.erase(session);
    }
    return target->standard.C_FindObjectsFinal(session);
}

CK_RV getInfo(CK_INFO* info) {
    record("C_GetInfo");
    CK_RV rv = target->standard.C_GetInfo(info);
    if (rv == CKR_OK) targetIsMaker = std::memcmp(info->manufacturerID, "Brennet ", 8) == 0;
    return rv;
}

CK_RV finalize(void* reserved) {
    record("C_Finalize");
    if (const char* file = std::getenv("CERT_PROXY_COUNT_FILE")) {
        if (FILE* out = std::fopen(file, "w")) {
            std::fprintf(out, "%lu\n", callCount.load());
            std::fclose(out);
        }
    }
    return target->standard.C_Finalize(reserved);
}

CK_RV getCardValue(CK_SLOT_ID slot, CK_ULONG type, CK_ULONG* length, void* value) {
    record("GetCardValue");
    if (!targetIsMaker) return CKR_FUNCTION_NOT_SUPPORTED;
    return target->GetCardValue(slot, type, length, value);
}

CK_RV setCardValue(CK_SLOT_ID slot, CK_ULONG type, CK_ULONG length, void* value) {
    record("SetCardValue");
    if (!targetIsMaker) return CKR_FUNCTION_NOT_SUPPORTED;
    return target->SetCardValue(slot, type, length, value);
}

CK_RV mechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
    record("C_GetMechanismList");
    if (CK_RV rv = injected("C_GetMechanismList"); rv != CKR_OK) return rv;
    const char* hidden = std::getenv("CERT_PROXY_HIDE_MECHANISM");
    if (!hidden) return target->standard.C_GetMechanismList(slot, list, count);
    CK_ULONG all = 0;
    CK_RV rv = target->standard.C_GetMechanismList(slot, nullptr, &all);
    if (rv != CKR_OK) return rv;
    std::vector<CK_MECHANISM_TYPE> types(all);
    rv = target->standard.C_GetMechanismList(slot, types.data(), &all);
    if (rv != CKR_OK) return rv;
    types.resize(all);
    for (const char* at = hidden; *at;) {
        char* end = nullptr;
        std::erase(types, std::strtoul(at, &end, 0));
        if (end == at) break;
        at = *end == ',' ? end + 1 : end;
    }
    if (list && *count < types.size()) rv = CKR_BUFFER_TOO_SMALL;
    if (list && rv == CKR_OK) std::copy(types.begin(), types.end(), list);
    *count = types.size();
    return rv;
}

#define FORWARD(name)                                            \
    proxy.standard.name = [](auto... arguments) -> CK_RV {       \
        record(#name);                                           \
        if (CK_RV rv = injected(#name); rv != CKR_OK) return rv; \
        return target->standard.name(arguments...);              \
    };

bool bind() {
    if (target) return true;
    const char* path = std::getenv("CERT_PROXY_TARGET");
    void* module = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    auto get = module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"))
                      : nullptr;
    CK_FUNCTION_LIST* list = nullptr;
    if (get == nullptr || get(&list) != CKR_OK || list == nullptr) return false;
    target = reinterpret_cast<ExtendedList*>(list);
    if (const char* call = std::getenv("CERT_PROXY_FAIL_CALL"); call && *call) {
        const char* code = std::getenv("CERT_PROXY_FAIL_CODE");
        std::lock_guard lock(faultMutex);
        faultCall = call;
        faultCode = code ? std::strtoul(code, nullptr, 0) : CKR_FUNCTION_FAILED;
    }

    proxy.standard.version = list->version;
    EACH_PKCS11_FUNCTION(FORWARD)
    // What this module does in its own way:
    proxy.standard.C_Finalize = finalize;
    proxy.standard.C_GetInfo = getInfo;
    proxy.standard.C_GetFunctionList = C_GetFunctionList;
    proxy.standard.C_GetSlotInfo = getSlotInfo;
    proxy.standard.C_GetTokenInfo = getTokenInfo;
    proxy.standard.C_GetMechanismList = mechanismList;
    proxy.standard.C_CreateObject = createObject;
    proxy.standard.C_GetAttributeValue = getAttributeValue;
    proxy.standard.C_FindObjectsInit = findObjectsInit;
    proxy.standard.C_FindObjects = findObjects;
    proxy.standard.C_FindObjectsFinal = findObjectsFinal;
    proxy.GetCardValue = getCardValue;
    proxy.SetCardValue = setCardValue;
    return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    if (!bind()) return CKR_GENERAL_ERROR;
    *list = &proxy.standard;
    return CKR_OK;
}

// Steering for tests and the benchmark, which open this module a second time.
__attribute__((visibility("default"))) unsigned long cert_proxy_calls() {
    return callCount;
}

// The calls since the last reset, one name a line; valid until the next call.
__attribute__((visibility("default"))) const char* cert_proxy_log() {
    static std::string copy;
    std::lock_guard lock(logMutex);
    copy = callLog;
    return copy.c_str();
}

// From now on `name` answers `code` (for C_CreateObject only with objects of
// `objectClass`, unless that is ~0), `times` times or, with 0, until a call with a
// null name ends the fault.
__attribute__((visibility("default"))) void cert_proxy_fail(const char* name, unsigned long code,
                                                            unsigned long objectClass,
                                                            unsigned long times) {
    std::lock_guard lock(faultMutex);
    faultCall = name ? name : "";
    faultCode = code;
    faultClass = objectClass;
    faultTimes = times;
    faultSkip = 0;
}

// The fault set last lets the next `calls` matching calls reach the module first.
__attribute__((visibility("default"))) void cert_proxy_fail_skip(unsigned long calls) {
    std::lock_guard lock(faultMutex);
    faultSkip = calls;
}

// From now on `name` (C_GetSlotInfo or C_GetTokenInfo) answers `code` for that slot; with
// a null name every slot answers again.
__attribute__((visibility("default"))) void cert_proxy_fail_slot(const char* name,
                                                                 unsigned long slot,
                                                                 unsigned long code) {
    std::lock_guard lock(faultMutex);
    if (name == nullptr)
        slotFaults.clear();
    else
        slotFaults[{name, slot}] = code;
}

__attribute__((visibility("default"))) void cert_proxy_huge_lengths(bool on) {
    hugeLengths = on;
}

__attribute__((visibility("default"))) void cert_proxy_reset() {
    std::lock_guard lock(logMutex);
    callLog.clear();
    callCount = 0;
}
}
