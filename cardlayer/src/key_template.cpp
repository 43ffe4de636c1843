#include "key_template.h"

namespace cardlayer::certs {

KeyUsage keyUsageOf(std::int32_t option, std::uint32_t usageClass, bool nonRepudiation) {
    if (option == 1) return {true, true};
    if (option == 2) return {false, false};
    const bool signatureOnly = usageClass == 2;
    return {!signatureOnly, !signatureOnly && !nonRepudiation};
}

KeyPairTemplates keyPairTemplates(CK_KEY_TYPE type, const KeyUsage& usage, const std::string& label,
                                  const Bytes& id) {
    // RSA keys decrypt; EC keys agree on keys instead.
    const bool rsa = type == CKK_RSA;
    const bool decrypt = rsa && usage.decrypt;
    const bool derive = !rsa && usage.derive;
    KeyPairTemplates t;
    Template& priv = t.privateKey;
    Template& pub = t.publicKey;
    priv.addUlong(CKA_CLASS, CKO_PRIVATE_KEY);
    pub.addUlong(CKA_CLASS, CKO_PUBLIC_KEY);
    for (Template* half : {&priv, &pub}) {
        half->addUlong(CKA_KEY_TYPE, type);
        half->addBool(CKA_TOKEN, true);
        if (!label.empty()) half->add(CKA_LABEL, label);
        if (!id.empty()) half->add(CKA_ID, id);
        half->addBool(CKA_DERIVE, derive);
    }
    priv.addBool(CKA_PRIVATE, true);
    priv.addBool(CKA_SENSITIVE, true);
    priv.addBool(CKA_EXTRACTABLE, false);
    priv.addBool(CKA_SIGN, true);
    priv.addBool(CKA_SIGN_RECOVER, false);
    priv.addBool(CKA_DECRYPT, decrypt);
    priv.addBool(CKA_UNWRAP, decrypt);
    pub.addBool(CKA_PRIVATE, false);
    pub.addBool(CKA_VERIFY, true);
    pub.addBool(CKA_VERIFY_RECOVER, false);
    pub.addBool(CKA_ENCRYPT, decrypt);
    pub.addBool(CKA_WRAP, decrypt);
    return t;
}

}  // namespace cardlayer::certs
