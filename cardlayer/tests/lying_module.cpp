// A PKCS#11 module that forwards to the module named by LYING_TARGET (the stand-in,
// SoftHSM2) and lies as LYING_LIES says, a comma-separated list of:
//   wait-at-once           C_WaitForSlotEvent answers CKR_OK at once, every time
//   endless-search         C_FindObjects gives a full batch of new handles, without end
//   looping-search         C_FindObjects gives the same full batch, without end
//   slot-list-too-small    C_GetSlotList with a buffer always answers CKR_BUFFER_TOO_SMALL
//   grown-slot-count       C_GetSlotList with a buffer counts three slots it never wrote
//   maker-without-entries  C_GetInfo names the maker; the list has no entries after it
//   abort-in-login         C_Login aborts the process
//   pull-before=N          from the N-th call on, every token is gone
//   pull-before=NAME[:N]   the same from the N-th call (1st without N) of that function
//   slow=NAME:MS           every call of that function first sleeps MS milliseconds
//   nul-in-names           the token's label, manufacturer, model and serial number and
//                          every CKA_LABEL read hold a NUL after their first character
// A pull moves the stand-in's token files out of TAVRIN_TOKEN_DIR, so that its own
// slot events fire, and makes every slot answer as empty whatever the target says.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11_functions.h"

namespace {

// The standard list, then two words that are no functions of this file: a layer that
// takes them for the maker's entries calls into the C library's abort and exit.
struct ListWithoutEntries {
    CK_FUNCTION_LIST standard;
    void (*notGetCardValue)();
    void (*notSetCardValue)(int);
};

ListWithoutEntries lying;
CK_FUNCTION_LIST* target = nullptr;

struct Lies {
    bool waitAtOnce = false;
    bool endlessSearch = false;
    bool loopingSearch = false;
    bool slotListTooSmall = false;
    bool grownSlotCount = false;
    bool makerWithoutEntries = false;
    bool abortInLogin = false;
    bool nulInNames = false;
    unsigned long pullAt = 0;  // 0: never
    std::string pullName;      // empty: any call counts
    std::string slowName;
    unsigned long slowMs = 0;
} lies;

std::atomic<unsigned long> calls{0};
std::atomic<bool> pulled{false};
std::atomic<CK_OBJECT_HANDLE> nextHandle{0x10000};

void readLies() {
    const char* text = std::getenv("LYING_LIES");
    std::string all = text ? text : "";
    for (std::size_t start = 0; start <= all.size();) {
        std::size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        const std::string lie = all.substr(start, end - start);
        start = end + 1;
        if (lie == "wait-at-once") lies.waitAtOnce = true;
        if (lie == "endless-search") lies.endlessSearch = true;
        if (lie == "looping-search") lies.loopingSearch = true;
        if (lie == "slot-list-too-small") lies.slotListTooSmall = true;
        if (lie == "grown-slot-count") lies.grownSlotCount = true;
        if (lie == "maker-without-entries") lies.makerWithoutEntries = true;
        if (lie == "abort-in-login") lies.abortInLogin = true;
        if (lie == "nul-in-names") lies.nulInNames = true;
        if (lie.rfind("slow=", 0) == 0) {
            const std::size_t colon = lie.find(':');
            lies.slowName =
                lie.substr(5, colon == std::string::npos ? std::string::npos : colon - 5);
            if (colon != std::string::npos)
                lies.slowMs = std::strtoul(lie.c_str() + colon + 1, nullptr, 10);
        }
        if (lie.rfind("pull-before=", 0) == 0) {
            std::string when = lie.substr(std::strlen("pull-before="));
            const std::size_t colon = when.find(':');
            if (!when.empty() && std::isdigit(static_cast<unsigned char>(when[0]))) {
                lies.pullAt = std::strtoul(when.c_str(), nullptr, 10);
            } else {
                lies.pullName = when.substr(0, colon);
                lies.pullAt = colon == std::string::npos
                                  ? 1
                                  : std::strtoul(when.c_str() + colon + 1, nullptr, 10);
            }
        }
    }
}

void pullTokens() {
    if (pulled.exchange(true)) return;
    const char* folder = std::getenv("TAVRIN_TOKEN_DIR");
    if (folder == nullptr || *folder == '\0') return;
    std::error_code error;
    const std::filesystem::path tokens(folder);
    for (const auto& entry : std::filesystem::directory_iterator(tokens, error)) {
        if (entry.path().extension() != ".token") continue;
        std::filesystem::rename(
            entry.path(), tokens.parent_path() / ("pulled-" + entry.path().filename().string()),
            error);
    }
}

// Counts a call and pulls the tokens when its turn has come; true once they are gone.
bool count(const char* name) {
    if (lies.slowMs != 0 && lies.slowName == name)
        std::this_thread::sleep_for(std::chrono::milliseconds(lies.slowMs));
    if (lies.pullAt != 0) {
        static std::atomic<unsigned long> named{0};
        unsigned long turn = 0;
        if (lies.pullName.empty())
            turn = ++calls;
        else if (lies.pullName == name)
            turn = ++named;
        if (turn >= lies.pullAt && turn != 0) pullTokens();
    }
    return pulled;
}

CK_RV getInfo(CK_INFO* info) {
    count("C_GetInfo");
    CK_RV rv = target->C_GetInfo(info);
    if (rv == CKR_OK && lies.makerWithoutEntries) {
        std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
        std::memcpy(info->manufacturerID, "Brennet", 7);
    }
    return rv;
}

CK_RV getSlotList(CK_BBOOL present, CK_SLOT_ID* list, CK_ULONG* count_) {
    const bool gone = count("C_GetSlotList");
    if (gone && present) {
        *count_ = 0;
        return CKR_OK;
    }
    if (list != nullptr && lies.slotListTooSmall) {
        *count_ += 1;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_ULONG room = count_ ? *count_ : 0;
    CK_RV rv = target->C_GetSlotList(present, list, count_);
    if (rv == CKR_OK && list != nullptr && lies.grownSlotCount && *count_ + 3 <= room) *count_ += 3;
    return rv;
}

CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
    const bool gone = count("C_GetSlotInfo");
    CK_RV rv = target->C_GetSlotInfo(slot, info);
    if (rv == CKR_OK && gone) info->flags &= ~CKF_TOKEN_PRESENT;
    return rv;
}

// A NUL after the field's first character; a fixed field loses its last byte to it.
void nulAfterFirst(unsigned char* field, std::size_t width) {
    if (width < 2) return;
    std::memmove(field + 2, field + 1, width - 2);
    field[1] = '\0';
}

CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
    if (count("C_GetTokenInfo")) return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = target->C_GetTokenInfo(slot, info);
    if (rv == CKR_OK && lies.nulInNames) {
        nulAfterFirst(info->label, sizeof info->label);
        nulAfterFirst(info->manufacturerID, sizeof info->manufacturerID);
        nulAfterFirst(info->model, sizeof info->model);
        nulAfterFirst(info->serialNumber, sizeof info->serialNumber);
    }
    return rv;
}

// Each CKA_LABEL one byte longer, with the NUL after its first character.
CK_RV getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE* attributes, CK_ULONG count_) {
    if (count("C_GetAttributeValue")) return CKR_DEVICE_REMOVED;
    if (!lies.nulInNames) return target->C_GetAttributeValue(session, object, attributes, count_);
    std::vector<CK_ULONG> room(count_);
    for (CK_ULONG i = 0; i < count_; ++i) {
        room[i] = attributes[i].ulValueLen;
        // The target writes the true label, which is one byte shorter.
        if (attributes[i].type == CKA_LABEL && attributes[i].pValue != nullptr && room[i] > 0)
            attributes[i].ulValueLen = room[i] - 1;
    }
    CK_RV rv = target->C_GetAttributeValue(session, object, attributes, count_);
    for (CK_ULONG i = 0; i < count_; ++i) {
        CK_ATTRIBUTE& a = attributes[i];
        if (a.type != CKA_LABEL || a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen == 0)
            continue;
        if (a.pValue != nullptr) {
            auto* bytes = static_cast<unsigned char*>(a.pValue);
            std::memmove(bytes + 2, bytes + 1, a.ulValueLen - 1);
            bytes[1] = '\0';
        }
        a.ulValueLen += 1;
    }
    return rv;
}

CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE* session) {
    if (count("C_OpenSession")) return CKR_TOKEN_NOT_PRESENT;
    return target->C_OpenSession(slot, flags, application, notify, session);
}

CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG length) {
    if (count("C_Login")) return CKR_DEVICE_REMOVED;
    if (lies.abortInLogin) std::abort();
    return target->C_Login(session, user, pin, length);
}

CK_RV findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG most,
                  CK_ULONG* found) {
    if (count("C_FindObjects")) return CKR_DEVICE_REMOVED;
    if (!lies.endlessSearch && !lies.loopingSearch)
        return target->C_FindObjects(session, objects, most, found);
    for (CK_ULONG i = 0; i < most; ++i)
        objects[i] = lies.loopingSearch ? 0x10000 + i : nextHandle++;
    *found = most;
    return CKR_OK;
}

CK_RV waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved) {
    count("C_WaitForSlotEvent");
    if (!lies.waitAtOnce) return target->C_WaitForSlotEvent(flags, slot, reserved);
    CK_SLOT_ID first[1] = {0};
    CK_ULONG length = 1;
    if (target->C_GetSlotList(CK_FALSE, first, &length) != CKR_OK) first[0] = 0;
    *slot = first[0];
    return CKR_OK;
}

// Any other call: counted, and after a pull it finds the device gone (closing and
// ending still reach the target, so that it frees what it holds).
#define FORWARD(name)                                                                         \
    lying.standard.name = [](auto... arguments) -> CK_RV {                                    \
        if (count(#name) && std::strstr(#name, "Close") == nullptr &&                         \
            std::strcmp(#name, "C_Finalize") != 0 && std::strcmp(#name, "C_Initialize") != 0) \
            return CKR_DEVICE_REMOVED;                                                        \
        return target->name(arguments...);                                                    \
    };

bool bind() {
    if (target) return true;
    const char* path = std::getenv("LYING_TARGET");
    void* module = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    auto get = module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"))
                      : nullptr;
    CK_FUNCTION_LIST* list = nullptr;
    if (get == nullptr || get(&list) != CKR_OK || list == nullptr) return false;
    target = list;
    readLies();

    lying.standard.version = list->version;
    EACH_PKCS11_FUNCTION(FORWARD)
    // What this module does in its own way:
    lying.standard.C_GetInfo = getInfo;
    lying.standard.C_GetFunctionList = C_GetFunctionList;
    lying.standard.C_GetSlotList = getSlotList;
    lying.standard.C_GetSlotInfo = getSlotInfo;
    lying.standard.C_GetTokenInfo = getTokenInfo;
    lying.standard.C_GetAttributeValue = getAttributeValue;
    lying.standard.C_OpenSession = openSession;
    lying.standard.C_Login = login;
    lying.standard.C_FindObjects = findObjects;
    lying.standard.C_WaitForSlotEvent = waitForSlotEvent;
    lying.notGetCardValue = std::abort;
    lying.notSetCardValue = std::exit;
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    if (!bind()) return CKR_GENERAL_ERROR;
    *list = &lying.standard;
    return CKR_OK;
}
