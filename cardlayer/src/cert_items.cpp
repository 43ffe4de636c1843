// Operations on an item the listing showed: details from the cache, export of
// its certificate to a file, and deletion of its objects.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cert_objects.h"
#include "module_state.h"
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

// Writes the file aside and renames it into place, so that a failed export
// leaves no partial file and an earlier file at the path stays whole.
bool writeFile(const std::string& path, const Bytes& bytes) {
    std::string aside = path + ".XXXXXX";
    int fd = ::mkstemp(aside.data());
    if (fd < 0) return false;
    // A certificate is public; mkstemp's owner-only mode would hide it.
    bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, bytes);
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(aside.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(aside.c_str());
    return ok;
}

// One deletion's pass over the scanned objects. Without a function list it
// only works out what would go, on the objects alone.
struct Deletion {
    CK_FUNCTION_LIST* f;
    CK_SESSION_HANDLE session;
    TokenObjects& objects;
    // A public key went without a private key of its CKA_ID.
    bool keyPairSplit = false;

    template <typename Object>
    void destroy(std::vector<Object>& list, const Object* object) {
        if (object == nullptr) return;
        if (f) f->C_DestroyObject(session, object->handle);
        list.erase(list.begin() + (object - list.data()));
    }

    // The certificate of an entry (when it is a certificate's), and the key pair
    // of its CKA_ID when the index put that with it.
    void destroyEntry(const IndexEntry& entry, bool certificateItem) {
        if (certificateItem)
            destroy(objects.certificates, objects.certificateOfEntry(entry.certificate));
        if (!entry.withKeys) return;
        const KeyObject* publicKey = objects.publicKey(entry.privateKey);
        const KeyObject* privateKey = objects.privateKey(entry.privateKey);
        if (publicKey && !privateKey) keyPairSplit = true;
        destroy(objects.publicKeys, publicKey);
        destroy(objects.privateKeys, privateKey);
    }

    // Destroys entry `number` of the index, or every entry with `all`.
    void destroyItems(ItemIndex& index, bool certificateItems, bool all, std::uint64_t number) {
        if (all) {
            for (const auto& [n, entry] : index) destroyEntry(entry, certificateItems);
            index.clear();
        } else if (auto found = index.find(number); found != index.end()) {
            destroyEntry(found->second, certificateItems);
            index.erase(found);
        }
    }

    // The certificates' entries first, then the key pairs left without one.
    void run(bool all, std::uint64_t number) {
        ItemIndex certificates = buildCertificateIndex(objects);
        destroyItems(certificates, true, all, number);
        ItemIndex keyPairs = buildKeyPairIndex(objects, certificates);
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

extern "C" void zemlor_GetCertificateDetails(CK_SLOT_ID slot, const std::string& identifier,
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

extern "C" CK_RV zemlor_ExportCertificate(CK_SLOT_ID slot, const std::string& identifier,
                                          const std::string& path) {
    const std::uint64_t number = to_size_t(identifier.c_str());
    if (number == kNoNumber) return CKR_ARGUMENTS_BAD;
    ModuleCall f;
    if (!f) return CKR_VENDOR_NOT_LOADED;
    CK_SESSION_HANDLE session;
    CK_RV rv = openOwnSession(f.functions(), slot, &session);
    if (rv != CKR_OK) return rv;
    if (session == CK_INVALID_HANDLE) return CKR_OK;

    TokenObjects objects = scanToken(f.functions(), session, kCertificateIds | kPublicKeyIds);
    ItemIndex index = buildCertificateIndex(objects);
    const CertificateObject* certificate = nullptr;
    if (auto entry = index.find(number); entry != index.end())
        certificate = objects.certificateOfEntry(entry->second.certificate);

    // No file is an answer of its own: an item that is gone (or has no
    // certificate), a value the module does not give, or a file not written.
    CK_RV failure = CKR_OBJECT_HANDLE_INVALID;
    Bytes value;
    if (certificate &&
        readAttribute(f.functions(), session, certificate->handle, CKA_VALUE, value, &failure))
        failure = writeFile(path, value) ? CKR_OK : CKR_FUNCTION_FAILED;
    rv = f->C_CloseSession(session);
    return failure != CKR_OK ? failure : rv;
}

extern "C" CK_RV zemlor_DeleteCertificate(CK_SLOT_ID slot, const char* identifier) {
    const bool all = identifier == nullptr;
    const std::uint64_t number = all ? 0 : to_size_t(identifier);
    if (!all && number == kNoNumber) return CKR_ARGUMENTS_BAD;
    ModuleCall f;
    if (!f) return CKR_VENDOR_NOT_LOADED;
    CK_SESSION_HANDLE session;
    CK_RV rv = openOwnSession(f.functions(), slot, &session);
    if (rv != CKR_OK) return rv;
    if (session == CK_INVALID_HANDLE) return CKR_OK;

    TokenObjects objects =
        scanToken(f.functions(), session, kCertificateIds | kPublicKeyIds | kPrivateKeyIds);
    // Without the user's login the private keys are hidden: a public key taken
    // away then would leave its private key on the token, listed by nothing.
    TokenObjects trial = objects;
    Deletion planned{nullptr, session, trial};
    planned.run(all, number);
    const bool refused = planned.keyPairSplit && !userLoggedIn(f.functions(), session);
    if (!refused) Deletion{f.functions(), session, objects}.run(all, number);
    rv = f->C_CloseSession(session);
    return refused ? CKR_USER_NOT_LOGGED_IN : rv;
}
