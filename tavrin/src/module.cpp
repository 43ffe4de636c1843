// Library-level entries: initialisation, slots, token information and slot events.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "entries.h"
#include "module_state.h"
#include "pin.h"

namespace tavrin {

namespace {

// Reported by GetTokenInfo when the user PIN has no usable policy, or when the policy leaves a
// limit at zero.
constexpr CK_ULONG kDefaultMinPin = 4;
constexpr CK_ULONG kDefaultMaxPin = 64;

// The first variable that is set and not empty decides, so an empty one counts as unset. With only
// XDG_DATA_HOME=/data the folder is /data/tavrin/tokens.
std::string TokenFolder() {
    if (const char* dir = getenv("TAVRIN_TOKEN_DIR"); dir && *dir) return dir;
    if (const char* data = getenv("XDG_DATA_HOME"); data && *data)
        return std::string(data) + "/tavrin/tokens";
    if (const char* home = getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share/tavrin/tokens";
    return "/tmp/tavrin-tokens";
}

// Makes each folder of the path in turn: for /a/b/c it calls mkdir on /a, /a/b and, once no slash
// is left, the whole path. The results are ignored because folders that already exist fail too.
// New folders are open to their owner only.
void MakeFolders(const std::string& path) {
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        mkdir(path.substr(0, pos).c_str(), 0700);
    }
}

// Temporary files of writes that were killed half-way; a write in progress is younger.
void RemoveStaleTemporaries(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    time_t now = time(nullptr);
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.size() < 2 || name[0] != '.' || name.find(".tmp-") == std::string::npos) continue;
        std::string path = folder + "/" + name;
        struct stat st {};
        // lstat does not follow links, so a link with a matching name is left alone, and only
        // regular files untouched for more than ten minutes go.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime > 600)
            unlink(path.c_str());
    }
    closedir(dir);
}

CK_RV CheckInitArgs(CK_VOID_PTR args) {
    if (!args) return CKR_OK;
    auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(args);
    if (a->pReserved) return CKR_ARGUMENTS_BAD;
    int given = !!a->CreateMutex + !!a->DestroyMutex + !!a->LockMutex + !!a->UnlockMutex;
    // The four mutex callbacks must be given all together or not at all; three of them, for
    // example, are an error.
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    // With callbacks but without CKF_OS_LOCKING_OK the standard lets a module use its own
    // locks; ours are always the operating system's.
    return CKR_OK;
}

// With three tries at most, two left sets low, one left sets low and final, and none left sets
// locked alone. With a maximum of one, an unused PIN is final but not low. The must-change flag is
// added independently of the tries.
void PinFlags(const std::optional<Pin>& pin, CK_FLAGS low, CK_FLAGS final, CK_FLAGS locked,
              CK_FLAGS mustChange, CK_FLAGS& flags) {
    if (!pin) return;
    if (pin->triesLeft == 0) {
        flags |= locked;
    } else {
        if (pin->triesLeft < pin->maxTries) flags |= low;
        if (pin->triesLeft == 1) flags |= final;  // also a PIN that has only one try at all
    }
    if (pin->mustChange) flags |= mustChange;
}

}  // namespace

// Fills a fixed-width field padded with blanks and without a terminating zero, as the PKCS#11
// structures expect. Longer text is cut at width bytes.
void PadCopy(unsigned char* field, size_t width, const std::string& text) {
    memset(field, ' ', width);
    memcpy(field, text.data(), std::min(width, text.size()));
}

CK_RV Initialize(CK_VOID_PTR args) {
    // An exception must not cross the C interface into the host, so it becomes an error code here.
    try {
        if (CK_RV rv = CheckInitArgs(args); rv != CKR_OK) return rv;
        State& s = GlobalState();
        std::unique_lock lock(s.mutex);
        if (s.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        s.folder = TokenFolder();
        while (s.folder.size() > 1 && s.folder.back() == '/') s.folder.pop_back();
        // The state outlives Finalize, so a delay from an earlier initialisation has to be reset
        // when the variable is now absent.
        s.delayMs = 0;
        if (const char* d = getenv("TAVRIN_DELAY_MS"); d && *d)
            s.delayMs = static_cast<unsigned>(strtoul(d, nullptr, 10));
        MakeFolders(s.folder);
        // Comes before the watch is set up, so that these deletions cause no notices of their own.
        RemoveStaleTemporaries(s.folder);
        s.inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (s.inotifyFd >= 0 &&
            inotify_add_watch(s.inotifyFd, s.folder.c_str(),
                              IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                  IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
            // A folder that cannot be watched is no failure: WaitForSlotEvent then relies on
            // looking again each second.
            close(s.inotifyFd);
            s.inotifyFd = -1;
        }
        // Finalize needs this descriptor to wake waiting threads. If it cannot be made,
        // initialized is still false and the host may call again.
        s.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (s.wakeFd < 0) {
            if (s.inotifyFd >= 0) close(s.inotifyFd);
            s.inotifyFd = -1;
            return CKR_HOST_MEMORY;
        }
        s.events.clear();
        s.initialized = true;
        RefreshSlots(s, false);
        return CKR_OK;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

CK_RV Finalize(CK_VOID_PTR reserved) {
    State& s = GlobalState();
    std::unique_lock lock(s.mutex);
    if (!s.initialized || s.finalizing) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (reserved) return CKR_ARGUMENTS_BAD;
    // The wait below gives up the mutex, and this flag makes new calls of WaitForSlotEvent, and a
    // second Finalize, fail in the meantime.
    s.finalizing = true;
    uint64_t one = 1;
    // Nobody reads the counter back, so the descriptor stays readable and this one write wakes all
    // the waiting threads.
    if (write(s.wakeFd, &one, sizeof one) < 0) {
        // The waiters also wake on their poll timeout.
    }
    // The waiters need the mutex to leave, and they still poll the descriptors, so the slots and
    // descriptors may go only once the count is zero.
    s.waitersGone.wait(lock, [&] { return s.waiters == 0; });
    for (auto& slot : s.slots) {
        if (slot->present) RemoveToken(s, *slot);
    }
    // Cleared after the loop, so that whatever RemoveToken may have recorded goes as well.
    s.sessions.clear();
    s.removedSessions.clear();
    s.objects.clear();
    s.events.clear();
    s.unreadable.clear();
    s.slots.clear();
    s.slotOfName.clear();
    if (s.inotifyFd >= 0) close(s.inotifyFd);
    close(s.wakeFd);
    s.inotifyFd = s.wakeFd = -1;
    s.initialized = false;
    s.finalizing = false;
    return CKR_OK;
}

CK_RV GetInfo(CK_INFO_PTR info) {
    return Enter(false, [&](State&) {
        if (!info) return CKR_ARGUMENTS_BAD;
        memset(info, 0, sizeof *info);
        info->cryptokiVersion = {2, 40};
        PadCopy(info->manufacturerID, sizeof info->manufacturerID, TAVRIN_MANUFACTURER);
        PadCopy(info->libraryDescription, sizeof info->libraryDescription,
                "Tavrin virtual token module");
        info->libraryVersion = {1, 0};
        return CKR_OK;
    });
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    return Enter(false, [&](State& s) {
        if (!count) return CKR_ARGUMENTS_BAD;
        std::vector<CK_SLOT_ID> ids;
        for (const auto& slot : s.slots)
            if (!tokenPresent || slot->present) ids.push_back(slot->id);
        if (!list) {
            *count = ids.size();
            return CKR_OK;
        }
        // With three matching slots and room for two, nothing is copied and count comes back as 3,
        // so the host can enlarge its list and call again.
        if (*count < ids.size()) {
            *count = ids.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        std::copy(ids.begin(), ids.end(), list);
        *count = ids.size();
        return CKR_OK;
    });
}

CK_RV GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    return Enter(false, [&](State& s) {
        if (!info) return CKR_ARGUMENTS_BAD;
        Slot* slot = FindSlot(s, id);
        if (!slot) return CKR_SLOT_ID_INVALID;
        memset(info, 0, sizeof *info);
        PadCopy(info->slotDescription, sizeof info->slotDescription,
                "Brennet Virtual Reader " + std::to_string(id));
        PadCopy(info->manufacturerID, sizeof info->manufacturerID, TAVRIN_MANUFACTURER);
        info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (slot->present ? CKF_TOKEN_PRESENT : 0);
        info->hardwareVersion = {1, 0};
        info->firmwareVersion = {1, 0};
        return CKR_OK;
    });
}

CK_FLAGS TokenFlags(const Slot& slot) {
    const Token& t = slot.token;
    CK_FLAGS f = CKF_RNG;
    if (t.initialized) f |= CKF_TOKEN_INITIALIZED;
    if (t.loginRequired) f |= CKF_LOGIN_REQUIRED;
    if (t.user) f |= CKF_USER_PIN_INITIALIZED;
    if (t.pinpad) f |= CKF_PROTECTED_AUTHENTICATION_PATH;
    PinFlags(t.user, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED,
             CKF_USER_PIN_TO_BE_CHANGED, f);
    PinFlags(t.so, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED,
             CKF_SO_PIN_TO_BE_CHANGED, f);
    return f;
}

CK_RV GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
    return Enter(true, [&](State& s) {
        if (!info) return CKR_ARGUMENTS_BAD;
        Slot* slot;
        if (CK_RV rv = PresentSlot(s, id, slot); rv != CKR_OK) return rv;
        const Token& t = slot->token;
        memset(info, 0, sizeof *info);
        PadCopy(info->label, sizeof info->label, t.label);
        PadCopy(info->manufacturerID, sizeof info->manufacturerID, TAVRIN_MANUFACTURER);
        PadCopy(info->model, sizeof info->model, t.model);
        PadCopy(info->serialNumber, sizeof info->serialNumber, t.serial);
        info->flags = TokenFlags(*slot);
        CK_ULONG sessions = 0, rw = 0;
        for (const auto& [h, sess] : s.sessions) {
            if (sess.slot != id) continue;
            // Counts the sessions of all the host's threads on this slot; readWrite adds one for
            // each read-write session.
            ++sessions;
            rw += sess.readWrite;
        }
        info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
        info->ulSessionCount = sessions;
        info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
        info->ulRwSessionCount = rw;
        info->ulMinPinLen = kDefaultMinPin;
        info->ulMaxPinLen = kDefaultMaxPin;
        if (t.user && PolicyForm(t.user->policy)) {
            const PolicyRecord& p = *t.user->policy;
            // A zero limit in the policy keeps the default: 6 and 0 would be reported as 6 to 64.
            if (p[3]) info->ulMinPinLen = p[3];
            if (p[4]) info->ulMaxPinLen = p[4];
        }
        info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
        info->hardwareVersion = {1, 0};
        info->firmwareVersion = {t.firmwareMajor, t.firmwareMinor};
        // TokenFlags does not set the flag for a clock on the token, so the time field is only a
        // filler.
        memset(info->utcTime, '0', sizeof info->utcTime);
        return CKR_OK;
    });
}

// Takes the lock by hand instead of going through Enter, because it has to let go of it while it
// polls. An event is removed as it is reported, so just one of several waiting threads gets it.
CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slotOut, CK_VOID_PTR reserved) {
    try {
        State& s = GlobalState();
        std::unique_lock lock(s.mutex);
        if (!s.initialized || s.finalizing) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (!slotOut || reserved) return CKR_ARGUMENTS_BAD;
        // Looks at the folder first, so that a change that has already happened is reported
        // without waiting, even with CKF_DONT_BLOCK.
        RefreshSlots(s);
        auto take = [&] {
            *slotOut = s.events.front();
            s.events.pop_front();
        };
        if (!s.events.empty()) {
            take();
            return CKR_OK;
        }
        if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
        ++s.waiters;
        for (;;) {
            pollfd fds[2] = {{s.wakeFd, POLLIN, 0}, {s.inotifyFd, POLLIN, 0}};
            // Without a watch only the wake descriptor is polled.
            int nfds = s.inotifyFd >= 0 ? 2 : 1;
            lock.unlock();
            // Runs without the mutex so that other entries and Finalize can proceed. The timeout
            // of one second covers a missing watch or a missed notice.
            poll(fds, nfds, 1000);
            lock.lock();
            // Checked before anything else once the lock is back, since Finalize may be waiting to
            // take the slots apart.
            if (s.finalizing || !s.initialized) {
                // Finalize waits for this count to reach zero, so a thread that leaves has to
                // lower it and then notify.
                --s.waiters;
                s.waitersGone.notify_all();
                return CKR_CRYPTOKI_NOT_INITIALIZED;
            }
            if (s.inotifyFd >= 0) {
                alignas(inotify_event) char buf[4096];
                // The notices are read only to empty the queue; RefreshSlots finds out by itself
                // what changed. Emptying comes first, so that a change during the refresh makes
                // the descriptor readable again and is not lost. The descriptor is non-blocking,
                // which ends the loop.
                while (read(s.inotifyFd, buf, sizeof buf) > 0) {
                }
            }
            RefreshSlots(s);
            // A wake-up without a slot event, such as a timeout, goes round again.
            if (!s.events.empty()) {
                take();
                --s.waiters;
                s.waitersGone.notify_all();
                return CKR_OK;
            }
        }
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

}  // namespace tavrin
