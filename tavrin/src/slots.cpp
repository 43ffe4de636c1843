#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "module_state.h"
#include "token_file.h"

namespace tavrin {

namespace {

constexpr CK_SLOT_ID kMaxSlots = 4094;

bool SignatureOf(const std::string& path, FileSignature& sig) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    sig.dev = st.st_dev;
    sig.ino = st.st_ino;
    sig.size = st.st_size;
    sig.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return true;
}

void QueueEvent(State& s, CK_SLOT_ID id) {
    if (std::find(s.events.begin(), s.events.end(), id) == s.events.end()) s.events.push_back(id);
}

Slot& SlotForName(State& s, const std::string& name) {
    if (auto it = s.slotOfName.find(name); it != s.slotOfName.end()) return *s.slots[it->second];
    CK_SLOT_ID id = s.slots.size();
    if (id >= kMaxSlots) {
        // Out of fresh numbers: hand out the empty reader that has waited longest.
        for (auto& slot : s.slots) {
            if (!slot->present) {
                s.slotOfName.erase(slot->name);
                id = slot->id;
                break;
            }
        }
    } else {
        s.slots.push_back(std::make_unique<Slot>());
    }
    Slot& slot = *s.slots[id];
    slot = Slot{};
    slot.id = id;
    slot.name = name;
    s.slotOfName[name] = id;
    return slot;
}

}  // namespace

State& GlobalState() {
    static State state;
    return state;
}

void CardDelay() {
    unsigned ms = GlobalState().delayMs;
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string TokenPath(const State& s, const Slot& slot) {
    return s.folder + "/" + slot.name;
}

void RemoveToken(State& s, Slot& slot) {
    for (auto it = s.sessions.begin(); it != s.sessions.end();) {
        if (it->second.slot == slot.id) {
            s.removedSessions.insert(it->first);
            it = s.sessions.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [uid, h] : slot.handles) s.objects.erase(h);
    slot.handles.clear();
    slot.sessionObjects.clear();
    slot.sessionObjectOwner.clear();
    slot.present = false;
    slot.token = Token{};
    slot.signature = {};
    slot.loggedIn = kNobody;
    slot.signSelected = false;
    slot.lastPolicyError = 0;
}

void RefreshSlots(State& s, bool queueEvents) {
    std::map<std::string, FileSignature> seen;
    if (DIR* dir = opendir(s.folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (!IsTokenFileName(name)) continue;
            FileSignature sig;
            if (SignatureOf(s.folder + "/" + name, sig)) seen[name] = sig;
        }
        closedir(dir);
    }
    for (auto& slot : s.slots) {
        if (slot->present && !seen.count(slot->name)) {
            RemoveToken(s, *slot);
            if (queueEvents) QueueEvent(s, slot->id);
        }
    }
    for (auto it = s.unreadable.begin(); it != s.unreadable.end();)
        it = seen.count(it->first) ? std::next(it) : s.unreadable.erase(it);

    for (const auto& [name, sig] : seen) {
        auto known = s.slotOfName.find(name);
        Slot* slot = known == s.slotOfName.end() ? nullptr : s.slots[known->second].get();
        if (slot && slot->present && slot->signature == sig) continue;
        if (!slot || !slot->present) {
            if (auto bad = s.unreadable.find(name); bad != s.unreadable.end() && bad->second == sig)
                continue;
        }
        Token token;
        std::string error;
        if (!ReadTokenFile(s.folder + "/" + name, token, error)) {
            s.unreadable[name] = sig;
            if (slot && slot->present) {
                RemoveToken(s, *slot);
                if (queueEvents) QueueEvent(s, slot->id);
            }
            continue;
        }
        s.unreadable.erase(name);
        if (slot && slot->present) {
            // Rewritten by another process: take its content, keep this process's card state.
            slot->token = std::move(token);
            slot->signature = sig;
            for (auto h = slot->handles.begin(); h != slot->handles.end();) {
                bool alive = std::any_of(slot->token.objects.begin(), slot->token.objects.end(),
                                         [&](const Object& o) { return o.uid == h->first; }) ||
                             slot->sessionObjects.count(h->first);
                if (!alive) {
                    s.objects.erase(h->second);
                    h = slot->handles.erase(h);
                } else {
                    ++h;
                }
            }
            continue;
        }
        Slot& fresh = slot ? *slot : SlotForName(s, name);
        fresh.present = true;
        fresh.token = std::move(token);
        fresh.signature = sig;
        if (queueEvents) QueueEvent(s, fresh.id);
    }
}

CK_RV CommitToken(State& s, Slot& slot, Token updated) {
    std::string error;
    std::string path = TokenPath(s, slot);
    if (!WriteTokenFile(path, updated, error)) return CKR_DEVICE_ERROR;
    slot.token = std::move(updated);
    SignatureOf(path, slot.signature);
    return CKR_OK;
}

Slot* FindSlot(State& s, CK_SLOT_ID id) {
    return id < s.slots.size() ? s.slots[id].get() : nullptr;
}

CK_RV PresentSlot(State& s, CK_SLOT_ID id, Slot*& slot) {
    slot = FindSlot(s, id);
    if (!slot) return CKR_SLOT_ID_INVALID;
    if (!slot->present) return CKR_TOKEN_NOT_PRESENT;
    return CKR_OK;
}

CK_RV FindSession(State& s, CK_SESSION_HANDLE h, Session*& session, Slot*& slot) {
    if (s.removedSessions.count(h)) return CKR_DEVICE_REMOVED;
    auto it = s.sessions.find(h);
    if (it == s.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
    session = &it->second;
    slot = FindSlot(s, it->second.slot);
    return slot && slot->present ? CKR_OK : CKR_DEVICE_REMOVED;
}

void CloseSessionLocked(State& s, CK_SESSION_HANDLE h) {
    auto it = s.sessions.find(h);
    if (it == s.sessions.end()) return;
    CK_SLOT_ID slotId = it->second.slot;
    s.sessions.erase(it);
    Slot* slot = FindSlot(s, slotId);
    if (!slot) return;
    for (auto o = slot->sessionObjectOwner.begin(); o != slot->sessionObjectOwner.end();) {
        if (o->second == h) {
            slot->sessionObjects.erase(o->first);
            if (auto hh = slot->handles.find(o->first); hh != slot->handles.end()) {
                s.objects.erase(hh->second);
                slot->handles.erase(hh);
            }
            o = slot->sessionObjectOwner.erase(o);
        } else {
            ++o;
        }
    }
    bool any = std::any_of(s.sessions.begin(), s.sessions.end(),
                           [&](const auto& e) { return e.second.slot == slotId; });
    if (!any) slot->loggedIn = kNobody;  // the last session's close ends the login
}

bool ObjectVisible(const Slot& slot, const Object& o) {
    auto it = o.attributes.find(CKA_PRIVATE);
    bool priv = it != o.attributes.end() && it->second.size() == 1 && it->second[0];
    return !priv || slot.loggedIn == CKU_USER;
}

Object* FindObject(State& s, Slot& slot, CK_OBJECT_HANDLE h, bool* isTokenObject) {
    auto it = s.objects.find(h);
    if (it == s.objects.end() || it->second.slot != slot.id) return nullptr;
    Object* found = nullptr;
    if (auto so = slot.sessionObjects.find(it->second.uid); so != slot.sessionObjects.end()) {
        found = &so->second;
        if (isTokenObject) *isTokenObject = false;
    } else {
        for (auto& o : slot.token.objects)
            if (o.uid == it->second.uid) found = &o;
        if (isTokenObject) *isTokenObject = true;
    }
    return found && ObjectVisible(slot, *found) ? found : nullptr;
}

Object* ObjectByUid(Slot& slot, uint64_t uid) {
    if (auto so = slot.sessionObjects.find(uid); so != slot.sessionObjects.end())
        return &so->second;
    for (auto& o : slot.token.objects)
        if (o.uid == uid) return &o;
    return nullptr;
}

CK_OBJECT_HANDLE HandleFor(State& s, Slot& slot, uint64_t uid) {
    if (auto it = slot.handles.find(uid); it != slot.handles.end()) return it->second;
    CK_OBJECT_HANDLE h = s.nextObject++;
    slot.handles[uid] = h;
    s.objects[h] = ObjectRef{slot.id, uid};
    return h;
}

}  // namespace tavrin
