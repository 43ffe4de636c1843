// Token and session objects: creation, search, attributes, destruction.
#include <algorithm>
#include <cstring>
#include <set>

#include "entries.h"
#include "module_state.h"
#include "object_rules.h"

namespace tavrin {

namespace {

// The comparison is exact on bytes and length. An empty template matches every object, and an
// attribute the object lacks is a mismatch even when the template asks for an empty value.
bool Matches(const Object& o, const std::map<unsigned long, Bytes>& tmpl) {
    for (const auto& [t, v] : tmpl) {
        auto it = o.attributes.find(t);
        if (it == o.attributes.end() || it->second != v) return false;
    }
    return true;
}

}  // namespace

// The object is built and checked in a local variable first, so a refused template leaves the slot
// as it was.
CK_RV CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object) {
    return Enter(true, [&](State& s) {
        if (!object) return CKR_ARGUMENTS_BAD;
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        Object o;
        if (CK_RV rv = ParseTemplate(tmpl, count, o.attributes); rv != CKR_OK) return rv;
        if (CK_RV rv = CompleteObject(o.attributes); rv != CKR_OK) return rv;
        bool onToken = GetBool(o.attributes, CKA_TOKEN);
        // Must follow CompleteObject, which may have set CKA_PRIVATE by default. Only a login as
        // CKU_USER counts, not one as security officer.
        if (GetBool(o.attributes, CKA_PRIVATE) && slot->loggedIn != CKU_USER)
            return CKR_USER_NOT_LOGGED_IN;
        if (!onToken) {
            // Session uids count up from 1 << 62 to keep apart from the token's own uids, since
            // both kinds are keys of the same handle map.
            o.uid = slot->nextSessionUid++;
            uint64_t uid = o.uid;
            slot->sessionObjects[uid] = std::move(o);
            slot->sessionObjectOwner[uid] = h;
            *object = HandleFor(s, *slot, uid);
            return CKR_OK;
        }
        // Only token objects need a read-write session; the session objects above can be made in a
        // read-only one.
        if (!sess->readWrite) return CKR_SESSION_READ_ONLY;
        // The uid counter advances in the copy as well. With nextUid at 7 the object gets 7 and
        // the copy holds 8; if the commit fails, the slot still has 7 and no object was added.
        Token updated = slot->token;
        o.uid = updated.nextUid++;
        uint64_t uid = o.uid;
        updated.objects.push_back(std::move(o));
        if (CK_RV rv = CommitToken(s, *slot, std::move(updated)); rv != CKR_OK) return rv;
        *object = HandleFor(s, *slot, uid);
        return CKR_OK;
    });
}

CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle) {
    return Enter(true, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        bool onToken = false;
        Object* o = FindObject(s, *slot, handle, &onToken);
        if (!o) return CKR_OBJECT_HANDLE_INVALID;
        if (!GetBool(o->attributes, CKA_DESTROYABLE)) return CKR_ACTION_PROHIBITED;
        // Copied out because o points into the slot's token or its session objects, and the commit
        // or the erase below ends that object's life.
        uint64_t uid = o->uid;
        if (onToken) {
            if (!sess->readWrite) return CKR_SESSION_READ_ONLY;
            Token updated = slot->token;
            std::erase_if(updated.objects, [&](const Object& x) { return x.uid == uid; });
            if (CK_RV rv = CommitToken(s, *slot, std::move(updated)); rv != CKR_OK) return rv;
        } else {
            slot->sessionObjects.erase(uid);
            slot->sessionObjectOwner.erase(uid);
        }
        // The two maps mirror each other, uid to handle and handle to object, so both entries go
        // together. This happens only after a successful commit, so a failed one leaves the handle
        // usable.
        slot->handles.erase(uid);
        s.objects.erase(handle);
        return CKR_OK;
    });
}

CK_RV GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle, CK_ULONG_PTR size) {
    return Enter(true, [&](State& s) {
        if (!size) return CKR_ARGUMENTS_BAD;
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        Object* o = FindObject(s, *slot, handle);
        if (!o) return CKR_OBJECT_HANDLE_INVALID;
        CK_ULONG total = 0;
        // An estimate from the attributes in memory, not the size in the token file. Where
        // CK_ATTRIBUTE takes 24 bytes, two attributes of 1 and 8 bytes give 25 + 32 = 57.
        for (const auto& [t, v] : o->attributes) total += sizeof(CK_ATTRIBUTE) + v.size();
        *size = total;
        return CKR_OK;
    });
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count) {
    return Enter(true, [&](State& s) {
        if (count && !tmpl) return CKR_ARGUMENTS_BAD;
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        Object* o = FindObject(s, *slot, handle);
        if (!o) return CKR_OBJECT_HANDLE_INVALID;
        CK_RV result = CKR_OK;
        // The loop goes on after a failed entry, so the caller gets everything that can be read.
        // If several entries fail, the code of the last one is returned.
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_ATTRIBUTE& a = tmpl[i];
            auto it = o->attributes.find(a.type);
            if (it == o->attributes.end()) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = CKR_ATTRIBUTE_TYPE_INVALID;
            } else if (IsSecretAttribute(o->attributes, a.type)) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = CKR_ATTRIBUTE_SENSITIVE;
            } else if (!a.pValue) {
                // A null pointer asks only for the length, so that the caller can allocate a
                // buffer and call again. The secrecy test comes before it, so the length of a
                // secret part is not told either.
                a.ulValueLen = it->second.size();
            } else if (a.ulValueLen < it->second.size()) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = CKR_BUFFER_TOO_SMALL;
            } else {
                // The data pointer of an empty value may be null, which memcpy must not be given
                // even for zero bytes.
                if (!it->second.empty()) memcpy(a.pValue, it->second.data(), it->second.size());
                // Reports the real length: a 20-byte label read into a 64-byte buffer sets this to
                // 20.
                a.ulValueLen = it->second.size();
            }
        }
        return result;
    });
}

// Every change is checked before the first is applied, so one refused attribute leaves the whole
// object unchanged.
CK_RV SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count) {
    return Enter(true, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        bool onToken = false;
        Object* o = FindObject(s, *slot, handle, &onToken);
        if (!o) return CKR_OBJECT_HANDLE_INVALID;
        std::map<unsigned long, Bytes> changes;
        if (CK_RV rv = ParseTemplate(tmpl, count, changes); rv != CKR_OK) return rv;
        if (onToken && !sess->readWrite) return CKR_SESSION_READ_ONLY;
        if (!GetBool(o->attributes, CKA_MODIFIABLE)) return CKR_ACTION_PROHIBITED;
        for (const auto& [t, v] : changes) {
            if (IsFixedAttribute(o->attributes, t)) return CKR_ATTRIBUTE_READ_ONLY;
            // Protection can only be tightened: CKA_SENSITIVE may go from false to true and
            // CKA_EXTRACTABLE from true to false, but neither back.
            if (t == CKA_SENSITIVE && GetBool(o->attributes, t) && !v[0])
                return CKR_ATTRIBUTE_READ_ONLY;
            if (t == CKA_EXTRACTABLE && !GetBool(o->attributes, t) && v[0])
                return CKR_ATTRIBUTE_READ_ONLY;
            // Matters for data, certificates and public keys; private and secret keys were already
            // refused above as fixed.
            if (t == CKA_PRIVATE && v[0] && slot->loggedIn != CKU_USER)
                return CKR_USER_NOT_LOGGED_IN;
        }
        if (!onToken) {
            for (auto& [t, v] : changes) o->attributes[t] = std::move(v);
            return CKR_OK;
        }
        // o points into the slot's current token, so its counterpart in the copy has to be found
        // by uid.
        uint64_t uid = o->uid;
        Token updated = slot->token;
        for (auto& x : updated.objects)
            if (x.uid == uid)
                for (auto& [t, v] : changes) x.attributes[t] = v;
        return CommitToken(s, *slot, std::move(updated));
    });
}

// The whole search is done here and its handles are stored in the session; FindObjects only hands
// them out. Objects created later do not appear in it.
CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    return Enter(true, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        if (sess->finding) return CKR_OPERATION_ACTIVE;
        // Unlike ParseTemplate, this accepts any length and repeated types: a wrong length simply
        // matches nothing, and the last value of a repeated type counts.
        std::map<unsigned long, Bytes> want;
        if (count && !tmpl) return CKR_ARGUMENTS_BAD;
        for (CK_ULONG i = 0; i < count; ++i) {
            auto* p = static_cast<const uint8_t*>(tmpl[i].pValue);
            if (!p && tmpl[i].ulValueLen) return CKR_ATTRIBUTE_VALUE_INVALID;
            want[tmpl[i].type] = p ? Bytes(p, p + tmpl[i].ulValueLen) : Bytes{};
        }
        sess->found.clear();
        // FindObjectsFinal does not reset the position, so a new search has to.
        sess->foundPos = 0;
        for (const auto& o : slot->token.objects)
            if (ObjectVisible(*slot, o) && Matches(o, want))
                sess->found.push_back(HandleFor(s, *slot, o.uid));
        // Covers the session objects of the whole slot, including those that other sessions
        // created.
        for (const auto& [uid, o] : slot->sessionObjects)
            if (ObjectVisible(*slot, o) && Matches(o, want))
                sess->found.push_back(HandleFor(s, *slot, uid));
        sess->finding = true;
        return CKR_OK;
    });
}

// Passes false to Enter, since the search itself is finished and the card is not needed. Five
// handles fetched with max 2 come back as 2, 2 and 1, and then 0, which tells the caller to stop.
CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                  CK_ULONG_PTR count) {
    return Enter(false, [&](State& s) {
        if (!count || (!objects && max)) return CKR_ARGUMENTS_BAD;
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        if (!sess->finding) return CKR_OPERATION_NOT_INITIALIZED;
        CK_ULONG n = 0;
        while (n < max && sess->foundPos < sess->found.size()) {
            CK_OBJECT_HANDLE candidate = sess->found[sess->foundPos++];
            // An object destroyed or hidden since the search began is skipped without using up a
            // place in the output, so a short count still means that the list is exhausted.
            if (FindObject(s, *slot, candidate)) objects[n++] = candidate;  // still there
        }
        *count = n;
        return CKR_OK;
    });
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE h) {
    return Enter(false, [&](State& s) {
        Session* sess;
        Slot* slot;
        if (CK_RV rv = FindSession(s, h, sess, slot); rv != CKR_OK) return rv;
        if (!sess->finding) return CKR_OPERATION_NOT_INITIALIZED;
        // Until this is cleared, FindObjectsInit refuses a new search in this session, even when
        // all handles have been fetched.
        sess->finding = false;
        sess->found.clear();
        return CKR_OK;
    });
}

}  // namespace tavrin
