// Slots with a token, slot information and the wait for slot events.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "module_state.h"
#include "slot_poll.h"
#include "toolkit/pkcs11_text.h"

namespace cardlayer {
namespace {

constexpr CK_ULONG kListedSlots = 16;
constexpr auto kPollInterval = std::chrono::milliseconds(1000);

constexpr int kSlotListRounds = 4;
// What a slot list entry holds until the module writes it: no module uses the
// number that stands for "unavailable" as a slot id.
constexpr CK_SLOT_ID kUnwritten = CK_UNAVAILABLE_INFORMATION;

// False when the module claims more slots than the buffer holds or than it wrote.
bool slotsWritten(const std::vector<CK_SLOT_ID>& slots, CK_ULONG count) {
    return count <= slots.size() &&
           std::find(slots.begin(), slots.begin() + count, kUnwritten) == slots.begin() + count;
}

// What the polling remembers of a slot: enough to see a token come, go or be
// replaced by another.
using SlotMarks = std::map<CK_SLOT_ID, std::string>;

struct PollState {
    std::mutex mutex;
    bool moduleBlocks = true;
    bool haveBaseline = false;
    SlotMarks baseline;
    // Slots whose token could not be read at the last look, its old mark kept.
    std::set<CK_SLOT_ID> unreadOnce;
    std::deque<CK_SLOT_ID> pending;
};

PollState& pollState() {
    static PollState instance;
    return instance;
}

CK_RV readSlotMarks(ModuleCall& call, SlotMarks& marks) {
    std::vector<CK_SLOT_ID> slots;
    CK_RV rv = CKR_BUFFER_TOO_SMALL;
    // A reader plugged in between the two calls needs another round; a module that
    // is never satisfied gets a few.
    for (int round = 0; rv == CKR_BUFFER_TOO_SMALL && round < kSlotListRounds; ++round) {
        CK_ULONG count = 0;
        rv = call->C_GetSlotList(CK_FALSE, nullptr, &count);
        if (rv != CKR_OK) return rv;
        slots.assign(count, kUnwritten);
        rv = call->C_GetSlotList(CK_FALSE, slots.data(), &count);
        if (rv == CKR_OK && !slotsWritten(slots, count)) return CKR_GENERAL_ERROR;
        if (rv == CKR_OK) slots.resize(count);
    }
    if (rv != CKR_OK) return rv;

    for (CK_SLOT_ID id : slots) {
        CK_SLOT_INFO slotInfo{};
        CK_TOKEN_INFO token{};
        const bool present = call->C_GetSlotInfo(id, &slotInfo) == CKR_OK &&
                             (slotInfo.flags & CKF_TOKEN_PRESENT) != 0;
        const bool known = present && call->C_GetTokenInfo(id, &token) == CKR_OK;
        // Presence, then the token's label, serial number and initialised mark.
        char mark[2 + sizeof token.label + sizeof token.serialNumber] = {};
        mark[0] = present ? '+' : '-';
        if (known) {
            mark[1] = (token.flags & CKF_TOKEN_INITIALIZED) ? 'i' : 'u';
            std::memcpy(mark + 2, token.label, sizeof token.label);
            std::memcpy(mark + 2 + sizeof token.label, token.serialNumber,
                        sizeof token.serialNumber);
        }
        marks[id].assign(mark, sizeof mark);
    }
    return CKR_OK;
}

// A token that is there but whose information cannot be read at one look (SoftHSM2 answers
// CKR_GENERAL_ERROR while another program logs in to it) has not changed: it keeps the mark it
// had, so that the holder's page is not read again and logged out for nothing. Unreadable at
// the next look too, it has changed (SoftHSM2 keeps a slot whose token files went). A token
// replaced meanwhile shows at the first look that reads it.
void keepUnreadMarks(const SlotMarks& before, SlotMarks& now, std::set<CK_SLOT_ID>& unreadOnce) {
    for (auto& [id, mark] : now) {
        const bool presentUnread = mark.size() > 1 && mark[0] == '+' && mark[1] == '\0';
        auto old = before.find(id);
        if (!presentUnread) {
            unreadOnce.erase(id);
        } else if (old != before.end() && old->second[1] != '\0' && unreadOnce.insert(id).second) {
            mark = old->second;
        }
    }
}

void queueChanges(const SlotMarks& before, const SlotMarks& after, std::deque<CK_SLOT_ID>& out) {
    for (const auto& [id, mark] : after) {
        auto old = before.find(id);
        if (old == before.end() || old->second != mark) out.push_back(id);
    }
    for (const auto& [id, mark] : before)
        if (after.find(id) == after.end()) out.push_back(id);
}

bool takePending(CK_SLOT_ID* slot) {
    PollState& p = pollState();
    std::lock_guard lock(p.mutex);
    if (p.pending.empty()) return false;
    *slot = p.pending.front();
    p.pending.pop_front();
    return true;
}

// Stands in for a blocking C_WaitForSlotEvent: the slot list is read about
// once a second and each slot that changed is reported, one per call.
CK_RV pollForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot) {
    const std::uint64_t generation = moduleGeneration();
    for (;;) {
        if (takePending(slot)) return CKR_OK;
        SlotMarks now;
        CK_RV rv;
        {
            ModuleCall call;
            if (!call) return CKR_CRYPTOKI_NOT_INITIALIZED;
            rv = readSlotMarks(call, now);
        }
        if (rv == CKR_OK) {
            PollState& p = pollState();
            std::lock_guard lock(p.mutex);
            if (p.haveBaseline) {
                keepUnreadMarks(p.baseline, now, p.unreadOnce);
                queueChanges(p.baseline, now, p.pending);
            }
            p.baseline = std::move(now);
            p.haveBaseline = true;
        }
        if (takePending(slot)) return CKR_OK;
        if (flags & CKF_DONT_BLOCK) return rv == CKR_OK ? CKR_NO_EVENT : rv;
        if (!sleepWhileLoaded(generation, kPollInterval)) return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
}

// A token that came or went cannot still hold the session kept for its slot:
// without this, the next PIN change would go to a dead session, or to another
// slot's session that the module has since given the same handle.
void forgetDeadSession(CK_SLOT_ID slot) {
    const CK_SESSION_HANDLE session = getSlotSession(slot);
    if (session == 0) return;
    ModuleCall call;
    if (!call) return;
    CK_SESSION_INFO info{};
    const CK_RV rv = call->C_GetSessionInfo(session, &info);
    if (rv == CKR_OK) {
        if (info.slotID != slot) clearSlotSessionIf(slot, session);
        return;
    }
    if (rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT) {
        call->C_CloseSession(session);  // lets the module forget it; the answer does not matter
        clearSlotSessionIf(slot, session);
    } else if (rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED) {
        // Not closed: the module may already have handed the number out again.
        clearSlotSessionIf(slot, session);
    }
}

bool moduleBlocks() {
    PollState& p = pollState();
    std::lock_guard lock(p.mutex);
    return p.moduleBlocks;
}

}  // namespace

void resetSlotPolling() {
    PollState& p = pollState();
    std::lock_guard lock(p.mutex);
    p.moduleBlocks = true;
    p.haveBaseline = false;
    p.baseline.clear();
    p.unreadOnce.clear();
    p.pending.clear();
}

}  // namespace cardlayer

using namespace cardlayer;

static CK_RV zemlor_getReaderListBody(int32_t* count, SlotEntry* entries) {
    if (count == nullptr) return CKR_VENDOR_NULL_ARGUMENT;
    const CK_ULONG room = *count > 0 ? static_cast<CK_ULONG>(*count) : kListedSlots;
    *count = 0;
    ModuleCall call;
    if (!call) return CKR_VENDOR_NOT_LOADED;

    // The usual room first, so that one call is the rule; a module with more
    // tokens says how many, and the list grows to that (again, should a token
    // come between the two calls).
    std::vector<CK_SLOT_ID> slots(kListedSlots, kUnwritten);
    CK_ULONG length = slots.size();
    CK_RV rv = call->C_GetSlotList(CK_TRUE, slots.data(), &length);
    for (int round = 0; rv == CKR_BUFFER_TOO_SMALL && round < kSlotListRounds; ++round) {
        if (length <= slots.size()) length = slots.size() * 2;
        slots.assign(length, kUnwritten);
        rv = call->C_GetSlotList(CK_TRUE, slots.data(), &length);
    }
    if (rv != CKR_OK) return rv;
    if (length > slots.size()) return CKR_BUFFER_TOO_SMALL;  // a module that lies about the room
    if (!slotsWritten(slots, length)) return CKR_GENERAL_ERROR;  // slots it never named
    if (length == 0) return CKR_OK;
    if (length > static_cast<CK_ULONG>(INT32_MAX)) return CKR_BUFFER_TOO_SMALL;
    *count = static_cast<int32_t>(length);
    if (entries == nullptr) return CKR_OK;

    // A slot whose token cannot be read now (pulled out while listed, a device error, any
    // refusal) is left out; the others are listed all the same. The polled wait reports it
    // once it answers again.
    CK_ULONG listed = 0;
    for (CK_ULONG i = 0; i < length; ++i) {
        CK_SLOT_INFO slotInfo{};
        if (call->C_GetSlotInfo(slots[i], &slotInfo) != CKR_OK ||
            (slotInfo.flags & CKF_TOKEN_PRESENT) == 0)
            continue;
        CK_TOKEN_INFO tokenInfo{};
        if (call->C_GetTokenInfo(slots[i], &tokenInfo) != CKR_OK) continue;
        if (listed++ >= room) continue;

        SlotEntry& entry = entries[listed - 1];
        entry.slotID = slots[i];
        std::memset(entry.slotName, 0, sizeof entry.slotName);
        copyString(entry.slotName, slotInfo.slotDescription, sizeof slotInfo.slotDescription);
        std::memset(entry.tokenName, 0, sizeof entry.tokenName);
        copyString(entry.tokenName, tokenInfo.label, sizeof tokenInfo.label);
        std::memset(entry.serialNumber, 0, sizeof entry.serialNumber);
        copyString(entry.serialNumber, tokenInfo.serialNumber, sizeof tokenInfo.serialNumber);
        entry.tokenInitialized = (tokenInfo.flags & CKF_TOKEN_INITIALIZED) != 0;
    }
    *count = static_cast<int32_t>(listed);
    return listed > room ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

static CK_RV zemlor_wait_slotEventBody(int32_t flags, CK_SLOT_ID* slot) {
    if (slot == nullptr) return CKR_VENDOR_NULL_ARGUMENT;
    // Widened with the sign: -2 becomes every bit but CKF_DONT_BLOCK.
    const CK_FLAGS wideFlags = static_cast<CK_FLAGS>(static_cast<int64_t>(flags));
    CK_RV rv = CKR_FUNCTION_NOT_SUPPORTED;
    if (moduleBlocks()) {
        ModuleCall call(ModuleCall::Kind::SlotWait);
        if (!call) return CKR_CRYPTOKI_NOT_INITIALIZED;
        rv = call->C_WaitForSlotEvent(wideFlags, slot, nullptr);
    }
    if (rv == CKR_FUNCTION_NOT_SUPPORTED) {
        {
            PollState& p = pollState();
            std::lock_guard lock(p.mutex);
            p.moduleBlocks = false;
        }
        rv = pollForSlotEvent(wideFlags, slot);
    }
    if (rv == CKR_OK) forgetDeadSession(*slot);
    return rv;
}

extern "C" CK_FLAGS zemlor_get_slotInfo(CK_SLOT_ID slot) {
    ModuleCall call;
    if (!call) return 0;
    CK_SLOT_INFO info{};
    if (call->C_GetSlotInfo(slot, &info) != CKR_OK) return 0;
    return info.flags;
}

// No exception leaves the layer: each entry answers a code instead.
extern "C" CK_RV zemlor_getReaderList(int32_t* count, SlotEntry* entries) {
    return guardedCall([&] { return zemlor_getReaderListBody(count, entries); });
}

extern "C" CK_RV zemlor_wait_slotEvent(int32_t flags, CK_SLOT_ID* slot) {
    return guardedCall([&] { return zemlor_wait_slotEventBody(flags, slot); });
}
