// Sessions, login and the PIN operations.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>

#include "entries.h"
#include "module_state.h"
#include "object_rules.h"
#include "pin.h"

namespace tavrin {

namespace {

constexpr size_t kDefaultMinPin = 4;
constexpr size_t kDefaultMaxPin = 64;
constexpr size_t kHardMaxPin = 255;

// A PIN value from the caller, or from the reader's PIN pad when the caller sends none.
class PinInput {
  public:
    PinInput(const Slot& slot, CK_UTF8CHAR_PTR pin, CK_ULONG len, const char* padVariable) {
        if (pin && len) {
            value_.assign(reinterpret_cast<const char*>(pin), len);
        } else if (slot.token.pinpad) {
            // The stand-in's "PIN pad" types what this variable holds.
            const char* typed = getenv(padVariable);
            if (typed)
                value_ = typed;
            else
                rv_ = CKR_FUNCTION_CANCELED;
        } else if (!pin) {
            rv_ = CKR_ARGUMENTS_BAD;
        }
    }
    ~PinInput() { OPENSSL_cleanse(value_.data(), value_.size()); }
    PinInput(const PinInput&) = delete;
    PinInput& operator=(const PinInput&) = delete;

    CK_RV rv() const { return rv_; }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(value_.data()); }
    size_t size() const { return value_.size(); }

  private:
    std::string value_;
    CK_RV rv_ = CKR_OK;
};

// Checks a PIN against its record, counting a wrong one down and a right one back up.
CK_RV Verify(State& s, Slot& slot, std::optional<Pin> Token::*which, const PinInput& pin) {
    Token updated = slot.token;
    Pin& p = *(updated.*which);
    if (p.locked()) return CKR_PIN_LOCKED;
    if (!PinMatches(p.current, pin.data(), pin.size())) {
        --p.triesLeft;
        if (CK_RV rv = CommitToken(s, slot, std::move(updated)); rv != CKR_OK) return rv;
        return CKR_PIN_INCORRECT;
    }
    if (p.triesLeft != p.maxTries) {
        p.triesLeft = p.maxTries;
        if (CK_RV rv = CommitToken(s, slot, std::move(updated)); rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

std::optional<Pin> Token::*TargetMember(const Slot& slot, bool so) {
    if (so) return &Token::so;
    return slot.signSelected && slot.token.sign ? &Token::sign : &Token::user;
}

// Policy and length check of a new PIN; records the reason of a policy refusal.
CK_RV CheckNewPin(Slot& slot, const Pin& target, const PinInput& pin, PinChange kind) {
    if (!PolicyForm(target.policy)) {
        if (pin.size() < kDefaultMinPin || pin.size() > kDefaultMaxPin) return CKR_PIN_LEN_RANGE;
        return CKR_OK;
    }
    // The policy judges first, so that an empty or overlong PIN carries its length reason.
    unsigned long reason = CheckPinPolicy(target, pin.data(), pin.size(), kind);
    slot.lastPolicyError = reason;
    if (reason != TAVRIN_POLICY_OK)
        return reason == TAVRIN_POLICY_TOO_SHORT || reason == TAVRIN_POLICY_TOO_LONG
                   ? CKR_PIN_LEN_RANGE
                   : CKR_PIN_INVALID;
    if (pin.size() == 0 || pin.size() > kHardMaxPin) return CKR_PIN_LEN_RANGE;
    return CKR_OK;
}

}  // namespace

CK_RV OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR h) {
    return Enter(true, [&](State& s) {
        if (!h) return CKR_ARGUMENTS_BAD;
        Slot* slot;
        if (CK_RV rv = PresentSlot(s, id, slot); rv != CKR_OK) return rv;
        if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        bool rw = flags & CKF_RW_SESSION;
        if (!rw && slot->loggedIn == CKU_SO) return CKR_SESSION_READ_WRITE_SO_EXISTS;
        CK_SESSION_HANDLE handle = s.nextSession++;
        Session session;
        session.slot = id;
        session.readWrite = rw;
        s.sessions[handle] = std::move(session);
        *h = handle;
        return CKR_OK;
    });
}

CK_RV CloseSession(CK_SESSION_HANDLE h) {
    return Enter(false, [&](State& s) {
        if (s.removedSessions.erase(h)) return CKR_OK;
        if (!s.sessions.count(h)) return CKR_SESSION_HANDLE_INVALID;
        CloseSessionLocked(s, h);
        return CKR_OK;
    });
}

CK_RV CloseAllSessions(CK_SLOT_ID id) {
    return Enter(false, [&](State& s) {
        if (!FindSlot(s, id)) return CKR_SLOT_ID_INVALID;
        std::vector<CK_SESSION_HANDLE> mine;
        for (const auto& [h, sess] : s.sessions)
            if (sess.slot == id) mine.push_back(h);
        for (CK_SESSION_HANDLE h : mine) CloseSessionLocked(s, h);
        return CKR_OK;
    });
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
    return Enter(false, [&](State& s) {
        if (!info) return CKR_ARGUMENTS_BAD;
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        info->slotID = sess->slot;
        info->flags = CKF_SERIAL_SESSION | (sess->readWrite ? CKF_RW_SESSION : 0);
        info->ulDeviceError = 0;
        if (slot->loggedIn == CKU_SO)
            info->state = CKS_RW_SO_FUNCTIONS;
        else if (slot->loggedIn == CKU_USER)
            info->state = sess->readWrite ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        else
            info->state = sess->readWrite ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
        return CKR_OK;
    });
}

CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE type, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    return Enter(true, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        // A failed operation on the sign PIN also ends its selection, so that a later
        // user-PIN operation cannot spend the sign PIN's tries.
        bool onSignPin = type == CKU_USER && slot->signSelected && slot->token.sign;
        CK_RV result = [&]() -> CK_RV {
            if (type == CKU_CONTEXT_SPECIFIC) return CKR_OPERATION_NOT_INITIALIZED;
            if (type != CKU_USER && type != CKU_SO) return CKR_USER_TYPE_INVALID;
            if (slot->loggedIn == type) return CKR_USER_ALREADY_LOGGED_IN;
            if (slot->loggedIn != kNobody) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
            if (type == CKU_SO) {
                if (!slot->token.so) return CKR_USER_TYPE_INVALID;
                for (const auto& [hh, other] : s.sessions)
                    if (other.slot == slot->id && !other.readWrite)
                        return CKR_SESSION_READ_ONLY_EXISTS;
            }
            auto which = TargetMember(*slot, type == CKU_SO);
            if (!(slot->token.*which)) return CKR_USER_PIN_NOT_INITIALIZED;
            PinInput input(*slot, pin, len, "TAVRIN_PINPAD_PIN");
            if (input.rv() != CKR_OK) return input.rv();
            if (CK_RV rv = Verify(s, *slot, which, input); rv != CKR_OK) return rv;
            slot->loggedIn = type;
            return CKR_OK;
        }();
        if (onSignPin && result != CKR_OK) slot->signSelected = false;
        return result;
    });
}

CK_RV Logout(CK_SESSION_HANDLE h) {
    return Enter(false, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        if (slot->loggedIn == kNobody) return CKR_USER_NOT_LOGGED_IN;
        slot->loggedIn = kNobody;
        // Private session objects end with the login, for every session.
        for (auto o = slot->sessionObjects.begin(); o != slot->sessionObjects.end();) {
            if (!GetBool(o->second.attributes, CKA_PRIVATE)) {
                ++o;
                continue;
            }
            slot->sessionObjectOwner.erase(o->first);
            if (auto hh = slot->handles.find(o->first); hh != slot->handles.end()) {
                s.objects.erase(hh->second);
                slot->handles.erase(hh);
            }
            o = slot->sessionObjects.erase(o);
        }
        return CKR_OK;
    });
}

CK_RV SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
             CK_ULONG newLen) {
    return Enter(true, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        bool onSignPin = slot->loggedIn != CKU_SO && slot->signSelected && slot->token.sign;
        // Every refusal of this call that is not the policy's leaves no reason behind.
        slot->lastPolicyError = 0;
        CK_RV result = [&]() -> CK_RV {
            if (!sess->readWrite) return CKR_SESSION_READ_ONLY;
            auto which = TargetMember(*slot, slot->loggedIn == CKU_SO);
            if (!(slot->token.*which)) return CKR_USER_PIN_NOT_INITIALIZED;
            PinInput current(*slot, oldPin, oldLen, "TAVRIN_PINPAD_PIN");
            if (current.rv() != CKR_OK) return current.rv();
            PinInput fresh(*slot, newPin, newLen, "TAVRIN_PINPAD_NEW_PIN");
            if (fresh.rv() != CKR_OK) return fresh.rv();

            const Pin& before = *(slot->token.*which);
            if (before.locked()) return CKR_PIN_LOCKED;
            if (PolicyForm(before.policy) == 1 && (*before.policy)[17] == 0xAA) {
                slot->lastPolicyError = TAVRIN_POLICY_CHANGE_FORBIDDEN;
                return CKR_PIN_INVALID;
            }
            if (CK_RV rv = Verify(s, *slot, which, current); rv != CKR_OK) return rv;
            if (CK_RV rv = CheckNewPin(*slot, *(slot->token.*which), fresh, PinChange::kChange);
                rv != CKR_OK)
                return rv;
            Token updated = slot->token;
            Pin& p = *(updated.*which);
            ReplacePin(p, fresh.data(), fresh.size());
            p.mustChange = false;
            return CommitToken(s, *slot, std::move(updated));
        }();
        if (onSignPin && result != CKR_OK) slot->signSelected = false;
        return result;
    });
}

CK_RV InitToken(CK_SLOT_ID id, CK_UTF8CHAR_PTR pin, CK_ULONG len, CK_UTF8CHAR_PTR label) {
    return Enter(true, [&](State& s) {
        Slot* slot;
        if (CK_RV rv = PresentSlot(s, id, slot); rv != CKR_OK) return rv;
        if (!label) return CKR_ARGUMENTS_BAD;
        for (const auto& [h, sess] : s.sessions)
            if (sess.slot == id) return CKR_SESSION_EXISTS;
        PinInput soPin(*slot, pin, len, "TAVRIN_PINPAD_PIN");
        if (soPin.rv() != CKR_OK) return soPin.rv();
        uint32_t tries = 3;
        if (slot->token.initialized) {
            // Starting over needs the SO PIN the token has.
            if (!slot->token.so) return CKR_USER_TYPE_INVALID;
            if (CK_RV rv = Verify(s, *slot, &Token::so, soPin); rv != CKR_OK) return rv;
            tries = slot->token.so->maxTries;
        } else if (soPin.size() < kDefaultMinPin || soPin.size() > kDefaultMaxPin) {
            return CKR_PIN_LEN_RANGE;
        }
        // The label is 32 bytes padded with blanks.
        std::string name(reinterpret_cast<const char*>(label), 32);
        name.erase(name.find_last_not_of(' ') + 1);
        Token fresh = slot->token;
        fresh.label = name;
        fresh.initialized = true;
        fresh.user.reset();
        fresh.sign.reset();
        fresh.so = MakePin(soPin.data(), soPin.size(), tries, std::nullopt);
        fresh.objects.clear();
        slot->signSelected = false;
        slot->lastPolicyError = 0;
        return CommitToken(s, *slot, std::move(fresh));
    });
}

CK_RV InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    return Enter(true, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        bool onSignPin = slot->loggedIn == CKU_SO && slot->signSelected && slot->token.sign;
        slot->lastPolicyError = 0;
        CK_RV result = [&]() -> CK_RV {
            // Only a read/write SO session may; every other session state is "not logged in".
            if (slot->loggedIn != CKU_SO) return CKR_USER_NOT_LOGGED_IN;
            if (!sess->readWrite) return CKR_SESSION_READ_ONLY;
            PinInput fresh(*slot, pin, len, "TAVRIN_PINPAD_NEW_PIN");
            if (fresh.rv() != CKR_OK) return fresh.rv();
            auto which = TargetMember(*slot, false);
            Token updated = slot->token;
            std::optional<Pin>& target = updated.*which;
            if (!target) {
                // First initialisation of the user PIN: no policy yet, the SO PIN's tries.
                if (fresh.size() < kDefaultMinPin || fresh.size() > kDefaultMaxPin)
                    return CKR_PIN_LEN_RANGE;
                target = MakePin(fresh.data(), fresh.size(), updated.so ? updated.so->maxTries : 3,
                                 std::nullopt);
                return CommitToken(s, *slot, std::move(updated));
            }
            if (CK_RV rv = CheckNewPin(*slot, *target, fresh, PinChange::kUnblock); rv != CKR_OK)
                return rv;
            ReplacePin(*target, fresh.data(), fresh.size());
            target->mustChange = PolicyForm(target->policy) == 1 && (*target->policy)[18] == 0x55;
            return CommitToken(s, *slot, std::move(updated));
        }();
        if (onSignPin && result != CKR_OK) slot->signSelected = false;
        return result;
    });
}

}  // namespace tavrin
