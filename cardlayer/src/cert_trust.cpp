// Whether this computer trusts a listed certificate's path, from the certificates of the last
// listing: the token's own certificates help build the path, the root must be in the system's
// store.
#include <ctime>

#include "cardlayer/zemlor.h"
#include "cert_objects.h"
#include "module_state.h"
#include "toolkit/chain_trust.h"

using namespace cardlayer;
using namespace cardlayer::certs;

// Reads the cached values of the last listing and calls no module function in its body. A slot or
// identifier that listing did not hold answers CKR_OBJECT_HANDLE_INVALID, and trust is written
// only after the evaluation has succeeded.
extern "C" CK_RV zemlor_GetCertificateTrust(CK_SLOT_ID slot, const std::string& identifier,
                                            ZemlorTrust* trust) {
    if (trust == nullptr) return CKR_ARGUMENTS_BAD;
    return guardedCall([&]() -> CK_RV {
        std::vector<Bytes> chain;
        {
            // The lock covers only the copying into chain, so the path evaluation below runs
            // without holding the state's mutex.
            CertificateState& state = certificateState();
            std::lock_guard lock(state.mutex);
            auto list = state.certificateValues.find(slot);
            if (list == state.certificateValues.end()) return CKR_OBJECT_HANDLE_INVALID;
            auto found = list->second.find(identifier);
            if (found == list->second.end()) return CKR_OBJECT_HANDLE_INVALID;
            // The certificate asked about goes first; the others follow in the map's order, which
            // is not an order of issue.
            chain.push_back(found->second);
            for (const auto& [other, value] : list->second)
                if (other != identifier) chain.push_back(value);
        }
        toolkit::TrustReport report;
        if (!toolkit::EvaluatePathTrust(chain, static_cast<std::int64_t>(std::time(nullptr)),
                                        &report))
            return CKR_DATA_INVALID;
        // Every outcome but the two named ones becomes ZEMLOR_TRUST_ROOT_NOT_TRUSTED, so a value
        // added to PathTrust would be reported that way too.
        trust->verdict = report.trust == toolkit::PathTrust::kTrusted ? ZEMLOR_TRUST_TRUSTED
                         : report.trust == toolkit::PathTrust::kSignatureBroken
                             ? ZEMLOR_TRUST_SIGNATURE_BROKEN
                             : ZEMLOR_TRUST_ROOT_NOT_TRUSTED;
        // The caller may pass a struct that was used before; without this its old links would stay
        // in front.
        trust->links.clear();
        for (const toolkit::LinkValidity& l : report.links)
            trust->links.push_back(
                {l.subject, l.notBefore, l.notAfter, l.notYetValid, l.expired, l.fromStore});
        return CKR_OK;
    });
}
