// A recording PKCS#11 module for tests that must see the exact order of calls
// or an answer that a real module cannot be made to give. Tests steer it
// through the fake_* functions, found with dlsym on the same file.
#include <p11-kit/pkcs11.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Plays a PKCS#11 module whose slots, answers, delays and events are set by the test. An entry
// normally makes an Enter object, which logs the call and looks up the programmed answer, and then
// works on the one shared Fake under its mutex; calls that take a session go through
// sessionAnswer. The slot wait keeps its own path, so that it can block without counting as a call
// in flight. Tests find the module through C_GetFunctionList, steer it with the fake_ functions
// and read the log back as text.
struct Slot {
    CK_SLOT_ID id;
    std::string description;
    std::string label;
    std::string serial;
    CK_FLAGS tokenFlags;
    CK_VERSION firmware;
    bool present;
};

// Everything here is guarded by mutex. calls and callThreads grow and are cleared together, so the
// same index in both means the same call.
struct Fake {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Slot> slots;
    std::string manufacturer = "Brennet";
    std::map<std::string, CK_RV> answers;
    std::map<std::string, int> delaysMs;
    // Keyed by slot and value type, so two slots can hold different bytes for the same type.
    std::map<std::pair<CK_SLOT_ID, CK_ULONG>, std::vector<unsigned char>> values;
    std::vector<std::string> calls;
    std::vector<pthread_t> callThreads;  // the thread of each call in calls
    // Backs the pointer that fake_calls returns.
    std::string callText;
    bool initialized = false;
    bool cantLock = false;
    bool waitBlocks = true;
    int waitExitDelayMs = 0;
    std::deque<CK_SLOT_ID> events;
    // Lets a waiter see that a C_Finalize has happened, even if the module was initialised again
    // before the waiter woke up.
    std::uint64_t finalizeCount = 0;
    CK_SESSION_HANDLE nextSession = 1;
    std::map<CK_SESSION_HANDLE, CK_SLOT_ID> sessions;
    // Who is logged in on each token, as the standard keeps it: per token, not per session.
    std::map<CK_SLOT_ID, CK_USER_TYPE> loggedIn;
    int inside = 0;         // calls in flight, slot waits excluded
    int waitersInside = 0;  // threads inside C_WaitForSlotEvent
};

// Created on first use, and shared by the PKCS#11 entries and the fake_ functions.
Fake& fake() {
    static Fake instance;
    return instance;
}

// Text beyond 159 characters is cut off. The attribute lets the compiler check the arguments
// against the format.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
    char text[160];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// Records the call and answers what the test programmed for `name` (OK by default).
class Enter {
  public:
    // Takes the mutex itself, and std::mutex cannot be locked twice by one thread, so callers must
    // not hold it yet. The answer is read here, before the delay, so a change made during the
    // sleep does not affect this call.
    Enter(const char* name, std::string line) : name_(name) {
        Fake& f = fake();
        int delay = 0;
        {
            std::lock_guard lock(f.mutex);
            f.calls.push_back(std::move(line));
            f.callThreads.push_back(pthread_self());
            ++f.inside;
            auto it = f.answers.find(name_);
            answer_ = it == f.answers.end() ? CKR_OK : it->second;
            auto d = f.delaysMs.find(name_);
            if (d != f.delaysMs.end()) delay = d->second;
        }
        // Sleeps without the mutex, so other threads can enter meanwhile, and a C_Finalize in that
        // time sees this call as busy.
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    // Locks again, so an entry has to declare its lock_guard after its Enter object. Locals are
    // destroyed in reverse order, which frees the mutex before this runs; the other way round the
    // thread would wait for itself.
    ~Enter() {
        std::lock_guard lock(fake().mutex);
        --fake().inside;
    }
    CK_RV answer() const { return answer_; }

  private:
    std::string name_;
    CK_RV answer_ = CKR_OK;
};

// PKCS#11 text fields are filled up with blanks and have no ending zero. "Alpha" in a 32-byte
// label gives 5 letters and 27 blanks, and longer text is cut to the field.
void pad(unsigned char* field, std::size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// The caller must hold the mutex, and may use the pointer only while holding it, since adding a
// slot can move the elements.
Slot* findSlot(CK_SLOT_ID id) {
    for (Slot& s : fake().slots)
        if (s.id == id) return &s;
    return nullptr;
}

// Common path of the session calls. A programmed error wins, then a module that is not
// initialised, then an unknown handle. C_Finalize clears the sessions, so an old handle used after
// it gives CKR_CRYPTOKI_NOT_INITIALIZED and not CKR_SESSION_HANDLE_INVALID. The mutex is free
// again on return, so callers that go on to change state lock it themselves.
CK_RV sessionAnswer(const char* name, CK_SESSION_HANDLE h, std::string line) {
    Enter e(name, std::move(line));
    if (e.answer() != CKR_OK) return e.answer();
    std::lock_guard lock(fake().mutex);
    if (!fake().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return fake().sessions.count(h) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

CK_RV Initialize(CK_VOID_PTR raw) {
    auto* args = static_cast<CK_C_INITIALIZE_ARGS*>(raw);
    Enter e("C_Initialize", args ? format("C_Initialize flags=%lu", args->flags)
                                 : std::string("C_Initialize null"));
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    // Refuses only calls that ask for OS locking, and does so before a programmed answer is looked
    // at. The same caller can then try again without the flag and succeed.
    if (args && (args->flags & CKF_OS_LOCKING_OK) && f.cantLock) return CKR_CANT_LOCK;
    if (e.answer() != CKR_OK) return e.answer();
    if (f.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    f.initialized = true;
    return CKR_OK;
}

CK_RV Finalize(CK_VOID_PTR) {
    Fake& f = fake();
    int busy;
    {
        std::lock_guard lock(f.mutex);
        // Read before Enter adds this call, so busy=0 means that no other call was in flight. Slot
        // waits are not included.
        busy = f.inside;
    }
    Enter e("C_Finalize", format("C_Finalize busy=%d", busy));
    std::lock_guard lock(f.mutex);
    f.initialized = false;
    f.sessions.clear();
    f.loggedIn.clear();
    // The new count is what releases the waiters: each compares it with the value it saw on entry.
    ++f.finalizeCount;
    f.wake.notify_all();
    return CKR_OK;
}

// The structure is filled in even when the programmed answer is an error.
CK_RV GetInfo(CK_INFO_PTR info) {
    Enter e("C_GetInfo", "C_GetInfo");
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 40};
    std::lock_guard lock(fake().mutex);
    pad(info->manufacturerID, sizeof info->manufacturerID, fake().manufacturer);
    pad(info->libraryDescription, sizeof info->libraryDescription, "recording fake");
    return e.answer();
}

// Follows the two-step use of PKCS#11: a null list asks only for the number. With three slots and
// room for two, *count becomes 3 and no id is written. When present is zero, slots without a token
// are listed as well.
CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    Enter e("C_GetSlotList", format("C_GetSlotList present=%u", unsigned{present}));
    if (e.answer() != CKR_OK) return e.answer();
    std::lock_guard lock(fake().mutex);
    std::vector<CK_SLOT_ID> ids;
    for (const Slot& s : fake().slots)
        if (!present || s.present) ids.push_back(s.id);
    if (list == nullptr) {
        *count = ids.size();
        return CKR_OK;
    }
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    *count = ids.size();
    std::copy(ids.begin(), ids.end(), list);
    return CKR_OK;
}

// A slot without a token is still described, just without CKF_TOKEN_PRESENT, whereas GetTokenInfo
// refuses it with CKR_TOKEN_NOT_PRESENT.
CK_RV GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    Enter e("C_GetSlotInfo", format("C_GetSlotInfo slot=%lu", id));
    if (e.answer() != CKR_OK) return e.answer();
    std::lock_guard lock(fake().mutex);
    const Slot* s = findSlot(id);
    if (s == nullptr) return CKR_SLOT_ID_INVALID;
    std::memset(info, 0, sizeof *info);
    pad(info->slotDescription, sizeof info->slotDescription, s->description);
    pad(info->manufacturerID, sizeof info->manufacturerID, "fake");
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (s->present ? CKF_TOKEN_PRESENT : 0);
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
    Enter e("C_GetTokenInfo", format("C_GetTokenInfo slot=%lu", id));
    if (e.answer() != CKR_OK) return e.answer();
    std::lock_guard lock(fake().mutex);
    const Slot* s = findSlot(id);
    if (s == nullptr) return CKR_SLOT_ID_INVALID;
    if (!s->present) return CKR_TOKEN_NOT_PRESENT;
    std::memset(info, 0, sizeof *info);
    pad(info->label, sizeof info->label, s->label);
    pad(info->manufacturerID, sizeof info->manufacturerID, "fake");
    pad(info->model, sizeof info->model, "fake");
    pad(info->serialNumber, sizeof info->serialNumber, s->serial);
    info->flags = s->tokenFlags;
    info->firmwareVersion = s->firmware;
    return CKR_OK;
}

// Checks that the slot exists, not that a token is in it. Handles count up from 1 and closed ones
// are not given out again before a fake_reset, so tests can predict them.
CK_RV OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR h) {
    Enter e("C_OpenSession", format("C_OpenSession slot=%lu flags=%lu", id, flags));
    if (e.answer() != CKR_OK) return e.answer();
    std::lock_guard lock(fake().mutex);
    if (findSlot(id) == nullptr) return CKR_SLOT_ID_INVALID;
    *h = fake().nextSession++;
    fake().sessions[*h] = id;
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE h) {
    CK_RV rv = sessionAnswer("C_CloseSession", h, format("C_CloseSession h=%lu", h));
    if (rv == CKR_OK) {
        std::lock_guard lock(fake().mutex);
        fake().sessions.erase(h);
    }
    return rv;
}

CK_RV CloseAllSessions(CK_SLOT_ID id) {
    Enter e("C_CloseAllSessions", format("C_CloseAllSessions slot=%lu", id));
    if (e.answer() != CKR_OK) return e.answer();
    std::lock_guard lock(fake().mutex);
    // erase returns the next element, which keeps the iterator valid while entries are removed.
    for (auto it = fake().sessions.begin(); it != fake().sessions.end();)
        it = it->second == id ? fake().sessions.erase(it) : std::next(it);
    return CKR_OK;
}

// Only the length of the PIN is logged. The slot keeps its label and flags, so a test that wants
// to see a new label has to set it with fake_set_label.
CK_RV InitToken(CK_SLOT_ID id, CK_UTF8CHAR_PTR, CK_ULONG length, CK_UTF8CHAR_PTR) {
    Enter e("C_InitToken", format("C_InitToken slot=%lu len=%lu", id, length));
    if (e.answer() != CKR_OK) return e.answer();
    std::lock_guard lock(fake().mutex);
    return findSlot(id) == nullptr ? CKR_SLOT_ID_INVALID : CKR_OK;
}

// The state comes from the login of the token, not of this session, so a second session on the
// same slot reports the same state. Sessions are reported as read-write whatever flags they were
// opened with.
CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
    std::memset(info, 0, sizeof *info);
    CK_RV rv = sessionAnswer("C_GetSessionInfo", h, format("C_GetSessionInfo h=%lu", h));
    if (rv == CKR_OK) {
        std::lock_guard lock(fake().mutex);
        info->slotID = fake().sessions[h];
        const auto login = fake().loggedIn.find(info->slotID);
        if (login == fake().loggedIn.end())
            info->state = CKS_RW_PUBLIC_SESSION;
        else
            info->state = login->second == CKU_SO ? CKS_RW_SO_FUNCTIONS : CKS_RW_USER_FUNCTIONS;
    }
    return rv;
}

// Accepts any PIN unless an error is programmed, and replaces an earlier login on the token. A
// four-character user PIN on the first session is logged as "C_Login h=1 type=1 len=4".
CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE type, CK_UTF8CHAR_PTR, CK_ULONG length) {
    CK_RV rv =
        sessionAnswer("C_Login", h, format("C_Login h=%lu type=%lu len=%lu", h, type, length));
    if (rv == CKR_OK) {
        std::lock_guard lock(fake().mutex);
        fake().loggedIn[fake().sessions[h]] = type;
    }
    return rv;
}

// Ends the login for the whole token, so its other sessions become public too. Without a login it
// still answers CKR_OK.
CK_RV Logout(CK_SESSION_HANDLE h) {
    CK_RV rv = sessionAnswer("C_Logout", h, format("C_Logout h=%lu", h));
    if (rv == CKR_OK) {
        std::lock_guard lock(fake().mutex);
        fake().loggedIn.erase(fake().sessions[h]);
    }
    return rv;
}

// Checks the session and logs both lengths, but stores no PIN, so later logins are not affected.
CK_RV SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR, CK_ULONG oldLength, CK_UTF8CHAR_PTR,
             CK_ULONG newLength) {
    return sessionAnswer("C_SetPIN", h,
                         format("C_SetPIN h=%lu old=%lu new=%lu", h, oldLength, newLength));
}

CK_RV InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR, CK_ULONG length) {
    return sessionAnswer("C_InitPIN", h, format("C_InitPIN h=%lu len=%lu", h, length));
}

// Does its own logging instead of using Enter, so a blocked wait does not raise the busy number of
// C_Finalize. Answers and delays programmed by name have no effect here; fake_set_wait is what
// steers it.
CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR) {
    Fake& f = fake();
    std::unique_lock lock(f.mutex);
    f.calls.push_back(format("C_WaitForSlotEvent flags=%lx", flags));
    f.callThreads.push_back(pthread_self());
    // Stands for a module that offers no slot wait, and is checked even before initialisation.
    if (!f.waitBlocks) return CKR_FUNCTION_NOT_SUPPORTED;
    if (!f.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if ((flags & CKF_DONT_BLOCK) && f.events.empty()) return CKR_NO_EVENT;
    ++f.waitersInside;
    // Remembered under the lock, so a C_Finalize at any later moment makes a difference, even when
    // it comes before the thread sleeps.
    const std::uint64_t finalized = f.finalizeCount;
    // Releases the mutex while it waits. After one event wakes several waiters, the first takes it
    // and the others find the queue empty and sleep on.
    f.wake.wait(lock, [&] { return !f.events.empty() || f.finalizeCount != finalized; });
    CK_RV rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    // A C_Finalize wins over an event that is also pending. The event then stays in the queue, and
    // *slot is left as it was.
    if (f.finalizeCount == finalized) {
        *slot = f.events.front();
        f.events.pop_front();
        rv = CKR_OK;
    } else if (f.waitExitDelayMs > 0) {
        // A module that takes its time to let go of the waiter.
        lock.unlock();
        // Sleeps without the mutex so that other calls can go on. waitersInside goes down only
        // afterwards, so a test can see that the thread is still in the module.
        std::this_thread::sleep_for(std::chrono::milliseconds(f.waitExitDelayMs));
        lock.lock();
    }
    --f.waitersInside;
    return rv;
}

CK_RV GetCardValue(CK_SLOT_ID id, CK_ULONG type, CK_ULONG_PTR length, CK_VOID_PTR value) {
    Enter e("GetCardValue",
            format("GetCardValue slot=%lu type=%lu len=%lu", id, type, length ? *length : 0));
    {
        std::lock_guard lock(fake().mutex);
        // An answer for one value type comes before the answer for the whole entry, so a test can
        // make a single type fail while the rest still work.
        auto forced = fake().answers.find("GetCardValue:" + std::to_string(type));
        if (forced != fake().answers.end() && forced->second != CKR_OK) return forced->second;
    }
    if (e.answer() != CKR_OK) return e.answer();
    std::lock_guard lock(fake().mutex);
    auto it = fake().values.find({id, type});
    if (it == fake().values.end()) return CKR_FUNCTION_FAILED;
    // Copies no more than the caller has room for, but reports the full size. With 8 bytes stored
    // and room for 4, it copies 4, sets *length to 8 and answers CKR_OK.
    const std::size_t n = std::min<std::size_t>(*length, it->second.size());
    std::memcpy(value, it->second.data(), n);
    *length = it->second.size();
    return CKR_OK;
}

CK_RV SetCardValue(CK_SLOT_ID id, CK_ULONG type, CK_ULONG length, CK_VOID_PTR value) {
    // The log shows only the first byte, or 0 for an empty value, while the whole value is stored
    // below.
    const unsigned long v = length > 0 ? *static_cast<unsigned char*>(value) : 0;
    Enter e("SetCardValue", format("SetCardValue slot=%lu type=%lu value=%lu", id, type, v));
    {
        std::lock_guard lock(fake().mutex);
        auto forced = fake().answers.find("SetCardValue:" + std::to_string(type));
        if (forced != fake().answers.end() && forced->second != CKR_OK) return forced->second;
    }
    if (e.answer() != CKR_OK) return e.answer();
    std::lock_guard lock(fake().mutex);
    auto bytes = static_cast<unsigned char*>(value);
    // Replaces the old value, including its length. A later GetCardValue or fake_get_value for the
    // same slot and type reads these bytes.
    fake().values[{id, type}].assign(bytes, bytes + length);
    return CKR_OK;
}

// The token holds no objects and lists no mechanisms: enough for the certificate and key calls
// to be answered without reaching a real store.
CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR, CK_ULONG count) {
    return sessionAnswer("C_FindObjectsInit", h,
                         format("C_FindObjectsInit h=%lu attributes=%lu", h, count));
}

// Sets the number found to 0 even when the call fails, so a search loop ends at once.
CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR found) {
    const CK_RV rv = sessionAnswer("C_FindObjects", h, format("C_FindObjects h=%lu", h));
    if (found) *found = 0;
    return rv;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE h) {
    return sessionAnswer("C_FindObjectsFinal", h, format("C_FindObjectsFinal h=%lu", h));
}

// There are no objects, so any handle is invalid. A programmed error or a bad session is reported
// first.
CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR, CK_ULONG) {
    const CK_RV rv = sessionAnswer("C_GetAttributeValue", h,
                                   format("C_GetAttributeValue h=%lu o=%lu", h, object));
    return rv != CKR_OK ? rv : CKR_OBJECT_HANDLE_INVALID;
}

CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object) {
    const CK_RV rv =
        sessionAnswer("C_DestroyObject", h, format("C_DestroyObject h=%lu o=%lu", h, object));
    return rv != CKR_OK ? rv : CKR_OBJECT_HANDLE_INVALID;
}

// Reports zero mechanisms, in the size query as well as in the call that fetches the list.
CK_RV GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR count) {
    Enter e("C_GetMechanismList", format("C_GetMechanismList slot=%lu", id));
    if (count) *count = 0;
    return e.answer();
}

CK_RV GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR) {
    Enter e("C_GetMechanismInfo", format("C_GetMechanismInfo slot=%lu type=%lu", id, type));
    return e.answer() != CKR_OK ? e.answer() : CKR_MECHANISM_INVALID;
}

// Fails even on a good session, in keeping with the empty mechanism list. The handle outputs are
// not written.
CK_RV GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                      CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR) {
    const CK_RV rv = sessionAnswer("C_GenerateKeyPair", h, format("C_GenerateKeyPair h=%lu", h));
    return rv != CKR_OK ? rv : CKR_MECHANISM_INVALID;
}

// standard has to stay the first member: callers receive its address, which is then also the
// address of the whole structure, and one that knows this layout can reach the two extra entries
// behind it.
struct MakersList {
    CK_FUNCTION_LIST standard;
    decltype(&GetCardValue) getCardValue;
    decltype(&SetCardValue) setCardValue;
};

// Declared ahead because makeList stores its address, while its body needs the functionList that
// makeList builds.
CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

MakersList makeList() {
    // Starts with null pointers, so an entry that is not assigned below stays null and must not be
    // called. A new entry has to be added here to become reachable.
    MakersList l{};
    l.standard.version = {2, 40};
    l.standard.C_Initialize = Initialize;
    l.standard.C_Finalize = Finalize;
    l.standard.C_GetInfo = GetInfo;
    l.standard.C_GetFunctionList = GetFunctionList;
    l.standard.C_GetSlotList = GetSlotList;
    l.standard.C_GetSlotInfo = GetSlotInfo;
    l.standard.C_GetTokenInfo = GetTokenInfo;
    l.standard.C_InitToken = InitToken;
    l.standard.C_InitPIN = InitPIN;
    l.standard.C_SetPIN = SetPIN;
    l.standard.C_OpenSession = OpenSession;
    l.standard.C_CloseSession = CloseSession;
    l.standard.C_CloseAllSessions = CloseAllSessions;
    l.standard.C_GetSessionInfo = GetSessionInfo;
    l.standard.C_Login = Login;
    l.standard.C_Logout = Logout;
    l.standard.C_WaitForSlotEvent = WaitForSlotEvent;
    l.standard.C_FindObjectsInit = FindObjectsInit;
    l.standard.C_FindObjects = FindObjects;
    l.standard.C_FindObjectsFinal = FindObjectsFinal;
    l.standard.C_GetAttributeValue = GetAttributeValue;
    l.standard.C_DestroyObject = DestroyObject;
    l.standard.C_GetMechanismList = GetMechanismList;
    l.standard.C_GetMechanismInfo = GetMechanismInfo;
    l.standard.C_GenerateKeyPair = GenerateKeyPair;
    l.getCardValue = GetCardValue;
    l.setCardValue = SetCardValue;
    return l;
}

MakersList functionList = makeList();

// Logs the call without Enter, so it can be made to fail by name but not delayed, and it is not
// counted as in flight. On a programmed error *list is not written.
CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    {
        std::lock_guard lock(fake().mutex);
        fake().calls.push_back("C_GetFunctionList");
        fake().callThreads.push_back(pthread_self());
        auto it = fake().answers.find("C_GetFunctionList");
        if (it != fake().answers.end() && it->second != CKR_OK) return it->second;
    }
    *list = &functionList.standard;
    return CKR_OK;
}

}  // namespace

extern "C" {

// The C linkage keeps the plain name that a loader looks up, and the attribute exports it even
// when other symbols are hidden.
__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    return GetFunctionList(list);
}

// Puts back what tests program and clears the log. Whether the module is initialised, its open
// sessions and its logins are not touched; C_Finalize clears those.
__attribute__((visibility("default"))) void fake_reset(void) {
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    f.slots.clear();
    f.manufacturer = "Brennet";
    f.answers.clear();
    f.delaysMs.clear();
    f.values.clear();
    f.calls.clear();
    f.callThreads.clear();
    f.cantLock = false;
    f.waitBlocks = true;
    f.waitExitDelayMs = 0;
    f.events.clear();
    f.nextSession = 1;
}

__attribute__((visibility("default"))) void fake_add_slot(CK_SLOT_ID id, const char* description,
                                                          const char* label, const char* serial,
                                                          CK_FLAGS tokenFlags, int major, int minor,
                                                          int present) {
    std::lock_guard lock(fake().mutex);
    // Slots are listed in the order they were added. Ids are not compared with those already
    // there, and findSlot returns the first match, so each slot needs an id of its own.
    fake().slots.push_back({id,
                            description,
                            label,
                            serial,
                            tokenFlags,
                            {static_cast<CK_BYTE>(major), static_cast<CK_BYTE>(minor)},
                            present != 0});
}

// An id that was not added is ignored.
__attribute__((visibility("default"))) void fake_set_label(CK_SLOT_ID id, const char* label) {
    std::lock_guard lock(fake().mutex);
    if (Slot* s = findSlot(id)) s->label = label;
}

// Changes only what later calls report. A test that also wants to wake a waiter has to call
// fake_post_event.
__attribute__((visibility("default"))) void fake_set_present(CK_SLOT_ID id, int present) {
    std::lock_guard lock(fake().mutex);
    if (Slot* s = findSlot(id)) s->present = present != 0;
}

// Makes the module report session `h` as one of slot `id` (a handle given again).
__attribute__((visibility("default"))) void fake_set_session_slot(CK_SESSION_HANDLE h,
                                                                  CK_SLOT_ID id) {
    std::lock_guard lock(fake().mutex);
    // The handle need not have been opened: once entered here, it passes as a valid session.
    fake().sessions[h] = id;
}

__attribute__((visibility("default"))) void fake_set_manufacturer(const char* name) {
    std::lock_guard lock(fake().mutex);
    fake().manufacturer = name;
}

// `name` is an entry ("C_Login") or "GetCardValue:<type>" / "SetCardValue:<type>".
__attribute__((visibility("default"))) void fake_set_answer(const char* name, CK_RV rv) {
    // Stays in force until it is replaced or fake_reset is called. Setting CKR_OK brings back the
    // normal behaviour.
    std::lock_guard lock(fake().mutex);
    fake().answers[name] = rv;
}

// Takes plain entry names only, since the forms with a value type are not looked up for delays. A
// delay of 0 turns it off.
__attribute__((visibility("default"))) void fake_set_delay(const char* name, int ms) {
    std::lock_guard lock(fake().mutex);
    fake().delaysMs[name] = ms;
}

// Sets the value without adding a line to the log, so the preparation of a test does not mix with
// the calls it checks.
__attribute__((visibility("default"))) void fake_set_value(CK_SLOT_ID id, CK_ULONG type,
                                                           const void* value, CK_ULONG length) {
    std::lock_guard lock(fake().mutex);
    auto bytes = static_cast<const unsigned char*>(value);
    fake().values[{id, type}].assign(bytes, bytes + length);
}

// Returns -1 when nothing is stored, otherwise the full stored size, which can be more than the
// length bytes copied.
__attribute__((visibility("default"))) int fake_get_value(CK_SLOT_ID id, CK_ULONG type, void* value,
                                                          CK_ULONG length) {
    std::lock_guard lock(fake().mutex);
    auto it = fake().values.find({id, type});
    if (it == fake().values.end()) return -1;
    std::memcpy(value, it->second.data(), std::min<std::size_t>(length, it->second.size()));
    return static_cast<int>(it->second.size());
}

__attribute__((visibility("default"))) void fake_set_cant_lock(int on) {
    std::lock_guard lock(fake().mutex);
    fake().cantLock = on != 0;
}

// blocks is read when a wait begins, so threads already waiting are not affected. exitDelayMs is
// read when a wait is ended by C_Finalize, so it applies to them too.
__attribute__((visibility("default"))) void fake_set_wait(int blocks, int exitDelayMs) {
    std::lock_guard lock(fake().mutex);
    fake().waitBlocks = blocks != 0;
    fake().waitExitDelayMs = exitDelayMs;
}

// Without a waiter, the event stays queued and the next wait returns at once with it. Several
// events come out in the order they were posted.
__attribute__((visibility("default"))) void fake_post_event(CK_SLOT_ID id) {
    std::lock_guard lock(fake().mutex);
    fake().events.push_back(id);
    fake().wake.notify_all();
}

// Lets a test wait until a thread has really entered the wait before it posts an event or
// finalises the module.
__attribute__((visibility("default"))) int fake_waiters_inside(void) {
    std::lock_guard lock(fake().mutex);
    return fake().waitersInside;
}

// The calls since the last fake_reset or fake_clear_calls, one per line.
__attribute__((visibility("default"))) const char* fake_calls(void) {
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    // The text is built anew on each call, so a pointer from an earlier call must not be used
    // after the next one.
    f.callText.clear();
    for (const std::string& c : f.calls) f.callText += c + "\n";
    return f.callText.c_str();
}

// Both lists are cleared together, as fake_calls_on_thread reads them by the same index.
__attribute__((visibility("default"))) void fake_clear_calls(void) {
    std::lock_guard lock(fake().mutex);
    fake().calls.clear();
    fake().callThreads.clear();
}

// How many of the calls since the last clear were made on the given thread; prefix: only
// those whose line starts with it (empty: all).
__attribute__((visibility("default"))) int fake_calls_on_thread(pthread_t thread,
                                                                const char* prefix) {
    Fake& f = fake();
    std::lock_guard lock(f.mutex);
    // A null prefix counts like an empty one.
    const std::string start = prefix ? prefix : "";
    int count = 0;
    for (std::size_t i = 0; i < f.calls.size(); ++i) {
        // rfind from position 0 can match only at the start of the line. The prefix "C_GetSlot"
        // therefore counts both C_GetSlotList and C_GetSlotInfo.
        if (pthread_equal(f.callThreads[i], thread) && f.calls[i].rfind(start, 0) == 0) ++count;
    }
    return count;
}
}
