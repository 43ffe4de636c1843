#include "toolkit/chain_trust.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace toolkit {

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr Parse(const std::vector<unsigned char>& der) {
    const unsigned char* p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    // Trailing bytes make it something other than one certificate.
    if (x && p != der.data() + der.size()) x.reset();
    return x;
}

std::int64_t Seconds(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    return static_cast<std::int64_t>(timegm(&tm));
}

std::string NameText(X509_NAME* name) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return {};
    char* text = nullptr;
    long n = BIO_get_mem_data(bio.get(), &text);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

bool IsTrustFailure(int error) {
    switch (error) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool EvaluatePathTrust(const std::vector<std::vector<unsigned char>>& chain, std::int64_t now,
                       TrustReport* report) {
    if (chain.empty() || !report) return false;
    X509Ptr leaf = Parse(chain[0]);
    if (!leaf) return false;
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> others(
        sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
    std::vector<X509*> given{leaf.get()};
    for (std::size_t i = 1; i < chain.size(); ++i) {
        X509Ptr x = Parse(chain[i]);
        if (!x) continue;
        given.push_back(x.get());
        sk_X509_push(others.get(), x.release());
    }
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    if (!store || !ctx) return false;
    // The default paths follow SSL_CERT_FILE and SSL_CERT_DIR when they are set; a store that
    // cannot be read trusts nothing.
    X509_STORE_set_default_paths(store.get());
    if (!X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), others.get())) return false;
    // Trust first; the dates of each link are told apart below.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME);
    const bool verified = X509_verify_cert(ctx.get()) == 1;
    const int error = X509_STORE_CTX_get_error(ctx.get());
    report->trust = verified                                     ? PathTrust::kTrusted
                    : IsTrustFailure(error)                      ? PathTrust::kRootNotTrusted
                    : error == X509_V_ERR_CERT_SIGNATURE_FAILURE ? PathTrust::kSignatureBroken
                                                                 : PathTrust::kRootNotTrusted;
    report->links.clear();
    STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx.get());
    const int n = path ? sk_X509_num(path) : 0;
    for (int i = 0; i < n; ++i) {
        X509* x = sk_X509_value(path, i);
        LinkValidity link;
        link.subject = NameText(X509_get_subject_name(x));
        link.notBefore = Seconds(X509_get0_notBefore(x));
        link.notAfter = Seconds(X509_get0_notAfter(x));
        link.notYetValid = now < link.notBefore;
        link.expired = now > link.notAfter;
        link.fromStore = true;
        for (X509* g : given)
            if (X509_cmp(g, x) == 0) link.fromStore = false;
        report->links.push_back(std::move(link));
    }
    return true;
}

}  // namespace toolkit
