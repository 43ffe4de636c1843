// The vendor extension: per-slot card values read and written by type number.
#include <cstring>

#include "entries.h"
#include "module_state.h"
#include "pin.h"

namespace tavrin {

namespace {

// Gives the number as a CK_ULONG in the machine's own byte order, eight bytes where that type has
// 64 bits.
Bytes Value8(uint64_t v) {
    CK_ULONG u = v;
    Bytes b(sizeof u);
    memcpy(b.data(), &u, sizeof u);
    return b;
}

// The bytes of a value, or the error a token without it answers.
CK_RV ReadValue(const Slot& slot, CK_ULONG type, Bytes& out) {
    const Token& t = slot.token;
    // A missing PIN and a PIN without a policy get the same answer, as if the type did not exist
    // on this token.
    auto policy = [&](const std::optional<Pin>& pin) {
        if (!pin || !pin->policy) return CKR_ATTRIBUTE_TYPE_INVALID;
        out.assign(pin->policy->begin(), pin->policy->end());
        return CKR_OK;
    };
    switch (type) {
        case CV_FORCE_PIN_CHANGE: {
            // The sign PIN counts only if it is selected and present; otherwise the user PIN is
            // meant. A token without a user PIN reads as 0 here, not as an error.
            const auto& target = slot.signSelected && t.sign ? t.sign : t.user;
            out = Value8(target && target->mustChange);
            return CKR_OK;
        }
        case CV_SIGN_PIN_MUST_CHANGE:
            if (!t.sign) return CKR_ATTRIBUTE_TYPE_INVALID;
            out = Value8(t.sign->mustChange);
            return CKR_OK;
        case CV_PIN_CAPABILITIES: {
            auto caps = t.pinCapabilities();
            out.assign(caps.begin(), caps.end());
            return CKR_OK;
        }
        case CV_USER_PIN_TRIES:
            if (!t.user) return CKR_ATTRIBUTE_TYPE_INVALID;
            out = Value8(t.user->triesLeft);
            return CKR_OK;
        case CV_ADMIN_PIN_TRIES:
            if (!t.so) return CKR_ATTRIBUTE_TYPE_INVALID;
            out = Value8(t.so->triesLeft);
            return CKR_OK;
        case CV_SIGN_PIN_TRIES:
            if (!t.sign) return CKR_ATTRIBUTE_TYPE_INVALID;
            out = Value8(t.sign->triesLeft);
            return CKR_OK;
        case CV_USER_PIN_POLICY:
            return policy(t.user);
        case CV_ADMIN_PIN_POLICY:
            return policy(t.so);
        case CV_SIGN_PIN_POLICY:
            return policy(t.sign);
        case CV_LAST_POLICY_ERROR:
            // Read from the slot and not from the token, so it is there whichever PINs the token
            // has.
            out = Value8(slot.lastPolicyError);
            return CKR_OK;
        // With a sign PIN that is selected the value is 3, with one that is not selected 1, and
        // without either 0.
        case CV_SIGN_PIN:
            // Bit 0: the token has a sign PIN; bit 1: it is the current PIN target.
            out = Value8((t.sign ? 1u : 0u) | (slot.signSelected ? 2u : 0u));
            return CKR_OK;
        case CV_BIO_PRESENT:
            out = Bytes{static_cast<uint8_t>(t.bio ? 1 : 0)};
            return CKR_OK;
        default:
            return CKR_ATTRIBUTE_TYPE_INVALID;
    }
}

}  // namespace

// Follows the PKCS#11 length convention: a null value asks for the size, and a buffer that is too
// short gets the size needed along with CKR_BUFFER_TOO_SMALL. For a user PIN policy, a length of
// 10 comes back as the policy's full size with nothing copied.
CK_RV GetCardValue(CK_SLOT_ID id, CK_ULONG type, CK_ULONG_PTR length, CK_VOID_PTR value) {
    return Enter(true, [&](State& s) {
        if (!length) return CKR_ARGUMENTS_BAD;
        Slot* slot;
        if (CK_RV rv = PresentSlot(s, id, slot); rv != CKR_OK) return rv;
        Bytes bytes;
        // The value is gathered in a local buffer first, so an unknown type or absent PIN leaves
        // the caller's length and buffer untouched.
        if (CK_RV rv = ReadValue(*slot, type, bytes); rv != CKR_OK) return rv;
        if (!value) {
            *length = bytes.size();
            return CKR_OK;
        }
        if (*length < bytes.size()) {
            *length = bytes.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        memcpy(value, bytes.data(), bytes.size());
        *length = bytes.size();
        return CKR_OK;
    });
}

// Takes the new value from the first byte only; a greater length is accepted and the rest ignored.
// Two types can be written: which PIN is the target, and whether that PIN must be changed.
CK_RV SetCardValue(CK_SLOT_ID id, CK_ULONG type, CK_ULONG length, CK_VOID_PTR value) {
    return Enter(true, [&](State& s) {
        if (!value || length < 1) return CKR_ARGUMENTS_BAD;
        uint8_t byte = *static_cast<const uint8_t*>(value);
        Slot* slot;
        if (CK_RV rv = PresentSlot(s, id, slot); rv != CKR_OK) return rv;
        switch (type) {
            case CV_SIGN_PIN:
                if (byte > 1) return CKR_ATTRIBUTE_VALUE_INVALID;
                // Selecting needs a sign PIN on the token; going back to the user PIN with 0 works
                // without one.
                if (byte && !slot->token.sign) return CKR_ATTRIBUTE_VALUE_INVALID;
                // The choice lives in the slot, not in the token, so there is nothing to commit.
                // Later reads and writes of CV_FORCE_PIN_CHANGE follow it.
                slot->signSelected = byte == 1;
                return CKR_OK;
            case CV_FORCE_PIN_CHANGE: {
                if (byte > 1) return CKR_ATTRIBUTE_VALUE_INVALID;
                // Marking a PIN for change is the administrator's right.
                if (slot->loggedIn != CKU_SO) return CKR_USER_NOT_LOGGED_IN;
                // The change is made on a copy and handed to CommitToken, so nothing in this
                // function alters the slot's token before the commit.
                Token updated = slot->token;
                // Picks the target by the same rule as the read in ReadValue, so both speak of the
                // same PIN.
                auto& target = slot->signSelected && updated.sign ? updated.sign : updated.user;
                // Unlike the read, which answers 0, a write needs a PIN to mark.
                if (!target) return CKR_USER_PIN_NOT_INITIALIZED;
                target->mustChange = byte == 1;
                return CommitToken(s, *slot, std::move(updated));
            }
            // Types that exist but can only be read are listed so that they answer differently
            // from unknown numbers. A type added to ReadValue belongs here too, unless it can be
            // written.
            case CV_SIGN_PIN_MUST_CHANGE:
            case CV_PIN_CAPABILITIES:
            case CV_USER_PIN_TRIES:
            case CV_ADMIN_PIN_TRIES:
            case CV_USER_PIN_POLICY:
            case CV_ADMIN_PIN_POLICY:
            case CV_LAST_POLICY_ERROR:
            case CV_SIGN_PIN_POLICY:
            case CV_SIGN_PIN_TRIES:
            case CV_BIO_PRESENT:
                return CKR_ATTRIBUTE_READ_ONLY;
            default:
                return CKR_ATTRIBUTE_TYPE_INVALID;
        }
    });
}

}  // namespace tavrin
