// Operations on an item the listing showed: details from the cache, export of
// its certificate to a file, and deletion of its objects.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cert_objects.h"
#include "module_state.h"
#include "toolkit/cert_facts.h"
#include "toolkit/pkcs11_text.h"

namespace cardlayer::certs {
namespace {

// to_size_t reads a text that is no number as all bits set, a number no item has.
constexpr std::uint64_t kNoNumber = ~std::uint64_t{0};

bool writeAll(int fd, const Bytes& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Puts the file written aside at the path, and only where no file is unless `replace`:
// the check and the move are one step, so a file that appears meanwhile is not lost either.
// A file system that cannot tell (no RENAME_NOREPLACE) gets a hard link, which never
// replaces.
CK_RV moveIntoPlace(const std::string& aside, const std::string& path, bool replace) {
    if (replace) return ::rename(aside.c_str(), path.c_str()) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
    if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return CKR_OK;
    if (errno == EEXIST) return CKR_VENDOR_FILE_EXISTS;
    if (errno != EINVAL && errno != ENOSYS) return CKR_FUNCTION_FAILED;
    if (::link(aside.c_str(), path.c_str()) != 0)
        return errno == EEXIST ? CKR_VENDOR_FILE_EXISTS : CKR_FUNCTION_FAILED;
    ::unlink(aside.c_str());
    return CKR_OK;
}

// Writes the file aside and moves it into place, so that a failed export
// leaves no partial file and an earlier file at the path stays whole.
CK_RV writeFile(const std::string& path, const Bytes& bytes, bool replace) {
    std::string aside = path + ".XXXXXX";
    int fd = ::mkstemp(aside.data());
    if (fd < 0) return CKR_FUNCTION_FAILED;
    // A certificate is public; mkstemp's owner-only mode would hide it.
    bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, bytes);
    ok = ::close(fd) == 0 && ok;
    CK_RV rv = ok ? moveIntoPlace(aside, path, replace) : CKR_FUNCTION_FAILED;
    if (rv != CKR_OK) ::unlink(aside.c_str());
    return rv;
}

// One deletion's pass over the scanned objects. Without a function list it
// only works out what would go, on the objects alone.
struct Deletion {
    CK_FUNCTION_LIST* f;
    CK_SESSION_HANDLE session;
    TokenObjects& objects;
    // A public key went without a private key of its CKA_ID.
    bool keyPairSplit = false;
    // The item asked for was in one of the indexes.
    bool found = false;
    // Certificates alone: key pairs stay.
    bool keepKeys = false;
    // The module's first refusal; what it refused stays in `objects`.
    CK_RV failure = CKR_OK;
    // What went (or, without a function list, would go).
    ZemlorDeletionCount count{};

    template <typename Object>
    bool destroy(std::vector<Object>& list, const Object* object, std::uint32_t& counter) {
        if (object == nullptr) return true;
        if (f) {
            CK_RV rv = f->C_DestroyObject(session, object->handle);
            if (rv != CKR_OK) {
                if (failure == CKR_OK) failure = rv;
                return false;
            }
        }
        list.erase(list.begin() + (object - list.data()));
        ++counter;
        return true;
    }

    // The key pair of an entry's CKA_ID when the index put that with it, then its
    // certificate (when it is a certificate's): the private key first, so that whatever
    // stops the deletion midway (a refusal, a token pulled out) leaves what the list
    // still shows, never a private key that nothing lists. When the module refuses an
    // object, the item stops there.
    void destroyEntry(const IndexEntry& entry, bool certificateItem) {
        if (entry.withKeys && !keepKeys) {
            const KeyObject* publicKey = objects.publicKey(entry.privateKey);
            const KeyObject* privateKey = objects.privateKey(entry.privateKey);
            if (publicKey && !privateKey) keyPairSplit = true;
            if (!destroy(objects.privateKeys, privateKey, count.privateKeys)) return;
            if (!destroy(objects.publicKeys, publicKey, count.publicKeys)) return;
        }
        if (certificateItem)
            destroy(objects.certificates, objects.certificateOfEntry(entry.certificate),
                    count.certificates);
    }

    // Destroys entry `number` of the index, or every entry with `all`.
    void destroyItems(ItemIndex& index, bool certificateItems, bool all, std::uint64_t number) {
        if (all) {
            for (const auto& [n, entry] : index) destroyEntry(entry, certificateItems);
            index.clear();
        } else if (auto item = index.find(number); item != index.end()) {
            found = true;
            destroyEntry(item->second, certificateItems);
            index.erase(item);
        }
    }

    // The certificates' entries first, then the key pairs left without one.
    void run(bool all, std::uint64_t number) {
        ItemIndex certificates = buildCertificateIndex(objects);
        destroyItems(certificates, true, all, number);
        // A kept key pair is listed on its own afterwards, but is not to go.
        if (found || (keepKeys && all)) return;
        ItemIndex keyPairs = buildKeyPairIndex(objects, certificates);
        if (keepKeys)
            found = keyPairs.count(number) != 0;  // a key pair item: nothing of it goes
        else
            destroyItems(keyPairs, false, all, number);
    }
};

// Private objects are the user's: the administrator's login does not show them.
bool userLoggedIn(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
    CK_SESSION_INFO info{};
    if (f->C_GetSessionInfo(session, &info) != CKR_OK) return false;
    return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

}  // namespace
}  // namespace cardlayer::certs

using namespace cardlayer;
using namespace cardlayer::certs;

static void certificateDetails(CK_SLOT_ID slot, const std::string& identifier,
                               CertificateRecord* record) {
    if (record == nullptr) return;
    const std::uint64_t number = to_size_t(identifier.c_str());
    CertificateState& state = certificateState();
    std::lock_guard lock(state.mutex);
    auto list = state.certificateCache.find(slot);
    if (list == state.certificateCache.end()) return;
    for (const CertificateRecord& cached : list->second) {
        if (to_size_t(cached.CertificateID) == number) {
            *record = cached;
            return;
        }
    }
}

extern "C" void zemlor_GetCertificateDetails(CK_SLOT_ID slot, const std::string& identifier,
                                             CertificateRecord* record) {
    try {
        certificateDetails(slot, identifier, record);
    } catch (...) {
        // The caller's record stays as it was prepared.
    }
}

namespace {

// The file's bytes: the DER value itself, or PEM blocks of it and, for a chain, its issuers.
Bytes exportBytes(const Bytes& value, std::int32_t format, const TokenObjects& objects) {
    if (format == ZEMLOR_EXPORT_DER) return value;
    std::vector<Bytes> blocks{value};
    if (format == ZEMLOR_EXPORT_PEM_CHAIN) {
        std::vector<const Bytes*> onToken;
        for (const CertificateObject& c : objects.certificates)
            if (c.valueRead) onToken.push_back(&c.value);
        blocks = certificationChain(value, onToken);
    }
    std::string text;
    for (const Bytes& block : blocks) text += toolkit::CertificatePem(block.data(), block.size());
    return Bytes(text.begin(), text.end());
}

CK_RV exportCertificate(CK_SLOT_ID slot, const std::string& identifier, const std::string& path,
                        std::int32_t format, bool replace = true) {
    if (format < ZEMLOR_EXPORT_DER || format > ZEMLOR_EXPORT_PUBLIC_KEY_PEM)
        return CKR_ARGUMENTS_BAD;
    const std::uint64_t number = to_size_t(identifier.c_str());
    if (number == kNoNumber) return CKR_ARGUMENTS_BAD;
    if (format == ZEMLOR_EXPORT_PUBLIC_KEY_PEM) {
        Bytes info;
        if (CK_RV rv = itemPublicKeyInfo(slot, identifier, info); rv != CKR_OK) return rv;
        const std::string text = toolkit::PublicKeyPem(info.data(), info.size());
        return text.empty() ? CKR_FUNCTION_FAILED
                            : writeFile(path, Bytes(text.begin(), text.end()), replace);
    }
    ModuleCall f;
    if (!f) return CKR_VENDOR_NOT_LOADED;
    OwnSession own(f.functions(), slot);
    if (own.opened() != CKR_OK) return own.opened();
    const CK_SESSION_HANDLE session = own.handle();
    if (session == CK_INVALID_HANDLE) return CKR_OK;

    const unsigned parts = kCertificateIds | kPublicKeyIds |
                           (format == ZEMLOR_EXPORT_PEM_CHAIN ? kCertificateValues : 0u);
    TokenObjects objects = scanToken(f.functions(), session, parts);
    ItemIndex index = buildCertificateIndex(objects);
    const CertificateObject* certificate = nullptr;
    if (auto entry = index.find(number); entry != index.end())
        certificate = objects.certificateOfEntry(entry->second.certificate);

    // No file is an answer of its own: an item that is gone (or has no
    // certificate, or was out of sight of a failed search), a value the module
    // does not give, or a file not written.
    CK_RV failure = certificate == nullptr && objects.failure != CKR_OK ? objects.failure
                                                                        : CKR_OBJECT_HANDLE_INVALID;
    // A chain's scan has read every certificate's value already.
    Bytes value;
    bool valueRead = false;
    if (certificate && certificate->valueRead) {
        value = certificate->value;
        valueRead = true;
    } else if (certificate) {
        valueRead =
            readAttribute(f.functions(), session, certificate->handle, CKA_VALUE, value, &failure);
    }
    if (valueRead) {
        const Bytes bytes = exportBytes(value, format, objects);
        failure = bytes.empty() ? CKR_FUNCTION_FAILED : writeFile(path, bytes, replace);
    }
    CK_RV rv = own.close();
    return failure != CKR_OK ? failure : rv;
}

CK_RV deleteItems(CK_SLOT_ID slot, const char* identifier, std::uint32_t flags,
                  ZemlorDeletionCount* count) {
    if (count) *count = {};
    const bool all = identifier == nullptr;
    const std::uint64_t number = all ? 0 : to_size_t(identifier);
    if (!all && number == kNoNumber) return CKR_ARGUMENTS_BAD;
    ModuleCall f;
    if (!f) return CKR_VENDOR_NOT_LOADED;
    OwnSession own(f.functions(), slot);
    if (own.opened() != CKR_OK) return own.opened();
    const CK_SESSION_HANDLE session = own.handle();
    if (session == CK_INVALID_HANDLE) return CKR_OK;

    TokenObjects objects =
        scanToken(f.functions(), session, kCertificateIds | kPublicKeyIds | kPrivateKeyIds);
    // What the search could not see might be the item itself, or a key of it:
    // nothing is destroyed on a partial view.
    if (objects.failure != CKR_OK) return objects.failure;
    // Without the user's login the private keys are hidden: a public key taken
    // away then would leave its private key on the token, listed by nothing.
    const bool keepKeys = (flags & ZEMLOR_DELETE_KEEP_KEYS) != 0;
    TokenObjects trial = objects;
    Deletion planned{nullptr, session, trial};
    planned.keepKeys = keepKeys;
    planned.run(all, number);
    // An identifier that names nothing listed (a stale menu, another token) deletes nothing.
    if (!all && !planned.found) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV failure = CKR_USER_NOT_LOGGED_IN;
    if (!planned.keyPairSplit || userLoggedIn(f.functions(), session)) {
        failure = CKR_OK;
        if (flags & ZEMLOR_DELETE_COUNT_ONLY) {
            if (count) *count = planned.count;
        } else {
            Deletion deletion{f.functions(), session, objects};
            deletion.keepKeys = keepKeys;
            deletion.run(all, number);
            failure = deletion.failure;
            if (count) *count = deletion.count;
        }
    }
    CK_RV rv = own.close();
    return failure != CKR_OK ? failure : rv;
}

}  // namespace

extern "C" CK_RV zemlor_ExportCertificate(CK_SLOT_ID slot, const std::string& identifier,
                                          const std::string& path) {
    return guardedCall(
        [&] { return exportCertificate(slot, identifier, path, ZEMLOR_EXPORT_DER); });
}

extern "C" CK_RV zemlor_ExportCertificateAs(CK_SLOT_ID slot, const std::string& identifier,
                                            const std::string& path, std::int32_t format) {
    return guardedCall([&] { return exportCertificate(slot, identifier, path, format); });
}

extern "C" CK_RV zemlor_ExportCertificateTo(CK_SLOT_ID slot, const std::string& identifier,
                                            const std::string& path, std::int32_t format,
                                            bool replace) {
    return guardedCall([&] { return exportCertificate(slot, identifier, path, format, replace); });
}

extern "C" CK_RV zemlor_GetCertificateValue(CK_SLOT_ID slot, const std::string& identifier,
                                            std::vector<unsigned char>* value) {
    if (value == nullptr) return CKR_ARGUMENTS_BAD;
    return guardedCall([&]() -> CK_RV {
        CertificateState& state = certificateState();
        std::lock_guard lock(state.mutex);
        auto list = state.certificateValues.find(slot);
        if (list == state.certificateValues.end()) return CKR_OBJECT_HANDLE_INVALID;
        auto found = list->second.find(identifier);
        if (found == list->second.end()) return CKR_OBJECT_HANDLE_INVALID;
        *value = found->second;
        return CKR_OK;
    });
}

extern "C" CK_RV zemlor_DeleteCertificate(CK_SLOT_ID slot, const char* identifier) {
    return guardedCall([&] { return deleteItems(slot, identifier, 0, nullptr); });
}

extern "C" CK_RV zemlor_DeleteItems(CK_SLOT_ID slot, const char* identifier, uint32_t flags,
                                    ZemlorDeletionCount* count) {
    return guardedCall([&] { return deleteItems(slot, identifier, flags, count); });
}
