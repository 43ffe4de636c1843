// Process-wide state of the module, shared by its entry points. Everything here is
// guarded by State::mutex.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tavrin/tavrin_ext.h"
#include "token.h"

namespace tavrin {

constexpr CK_USER_TYPE kNobody = CK_UNAVAILABLE_INFORMATION;

// Enough of a file's identity to notice that it was replaced or rewritten.
struct FileSignature {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    bool operator==(const FileSignature&) const = default;
};

struct Slot {
    CK_SLOT_ID id = 0;
    std::string name;  // the token file's name inside the folder
    bool present = false;
    Token token;
    FileSignature signature;
    // Card state that lives only while the token is in the reader.
    CK_USER_TYPE loggedIn = kNobody;
    bool signSelected = false;
    unsigned long lastPolicyError = 0;
    std::map<uint64_t, CK_OBJECT_HANDLE> handles;  // object uid -> handle
    std::map<uint64_t, Object> sessionObjects;     // uid -> object (CKA_TOKEN false)
    std::map<uint64_t, CK_SESSION_HANDLE> sessionObjectOwner;
    uint64_t nextSessionUid = 1ull << 62;
};

// A signing or decryption started by its Init call and ended by its last call or a failure.
struct Operation {
    bool active = false;
    CK_MECHANISM_TYPE mechanism = 0;
    uint64_t keyUid = 0;
    CK_MECHANISM_TYPE hash = 0;  // PSS and OAEP parameters
    CK_ULONG mgf = 0;
    CK_ULONG saltLength = 0;
    Bytes label;
    Bytes data;  // gathered by the multi-part calls
};

struct Session {
    CK_SLOT_ID slot = 0;
    bool readWrite = false;
    Operation sign;
    Operation decrypt;
    Operation verify;
    Operation encrypt;
    Operation digest;
    bool finding = false;
    std::vector<CK_OBJECT_HANDLE> found;
    size_t foundPos = 0;
};

struct ObjectRef {
    CK_SLOT_ID slot = 0;
    uint64_t uid = 0;
};

struct State {
    std::mutex mutex;
    std::condition_variable waitersGone;
    bool initialized = false;
    bool finalizing = false;
    int waiters = 0;
    std::string folder;
    std::atomic<unsigned> delayMs{0};  // read before the lock is taken
    int inotifyFd = -1;
    int wakeFd = -1;
    std::vector<std::unique_ptr<Slot>> slots;  // index == slot id
    std::map<std::string, CK_SLOT_ID> slotOfName;
    std::map<std::string, FileSignature> unreadable;  // skipped until they change
    std::deque<CK_SLOT_ID> events;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    std::set<CK_SESSION_HANDLE> removedSessions;
    std::map<CK_OBJECT_HANDLE, ObjectRef> objects;
    CK_SESSION_HANDLE nextSession = 1;
    CK_OBJECT_HANDLE nextObject = 1;
};

State& GlobalState();

// Sleeps TAVRIN_DELAY_MS, as a reader would take to talk to the card.
void CardDelay();

// Brings the slot table in line with the token folder (insertions, removals, rewrites).
void RefreshSlots(State& s, bool queueEvents = true);
void RemoveToken(State& s, Slot& slot);
std::string TokenPath(const State& s, const Slot& slot);
// Writes the changed token through to its file; the slot keeps the old state on failure.
CK_RV CommitToken(State& s, Slot& slot, Token updated);

Slot* FindSlot(State& s, CK_SLOT_ID id);
// The token slot of a slot id: CKR_SLOT_ID_INVALID / CKR_TOKEN_NOT_PRESENT otherwise.
CK_RV PresentSlot(State& s, CK_SLOT_ID id, Slot*& slot);
CK_RV FindSession(State& s, CK_SESSION_HANDLE h, Session*& session, Slot*& slot);
void CloseSessionLocked(State& s, CK_SESSION_HANDLE h);

// Object lookup for a session's slot; nullptr for an unknown or invisible handle.
Object* FindObject(State& s, Slot& slot, CK_OBJECT_HANDLE h, bool* isTokenObject = nullptr);
CK_OBJECT_HANDLE HandleFor(State& s, Slot& slot, uint64_t uid);
bool ObjectVisible(const Slot& slot, const Object& o);
// A token or session object of the slot by its uid, visible or not.
Object* ObjectByUid(Slot& slot, uint64_t uid);

}  // namespace tavrin

namespace tavrin {

// Runs an entry point's body under the module lock, after the card delay when the call
// would reach the card; no exception leaves the module.
template <typename Body>
CK_RV Enter(bool reachesCard, Body&& body) {
    try {
        State& s = GlobalState();
        if (reachesCard) CardDelay();
        std::unique_lock lock(s.mutex);
        if (!s.initialized || s.finalizing) return CKR_CRYPTOKI_NOT_INITIALIZED;
        RefreshSlots(s);
        return body(s);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// Blank-padded copy into a fixed PKCS#11 text field.
void PadCopy(unsigned char* field, size_t width, const std::string& text);

}  // namespace tavrin
