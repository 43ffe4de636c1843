/*
 * Runs one input through certificate parsing, the certificate list and chain, the TLV parser and
 * the label maker, and traps when parsed details break their bounds. The list and chain calls
 * stand between InitCertificateList and DeleteCertificateList.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "toolkit/cert_details.h"
#include "toolkit/der_pkcs12.h"
#include "toolkit/x509_certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto details = std::make_unique<CERT_DETAILS>();
    if (GetCertificateDetails(data, size, details.get()) == 1) {
        // Every text must stay terminated inside its field.
        for (const char* field :
             {details->issuerName, details->subjectName, details->email, details->validFrom,
              details->validTo, details->keyDescription, details->usageDescription}) {
            // strnlen gives 256 when it finds no terminator, so the longest text accepted is 255
            // characters.
            if (strnlen(field, 256) == 256) __builtin_trap();
        }
        if (details->serialNumberLength < 0 || details->serialNumberLength > 256) __builtin_trap();
        unsigned char id[20];
        // The key length is passed in bytes: 2048 bits become 256.
        derive_id_from_publicKey(details->keyValue,
                                 static_cast<unsigned long>(details->keyBits) / 8, id);
    }

    InitCertificateList();
    UpdateCertificateList(data, size);
    // The second call meets a list that has already been given these bytes.
    UpdateCertificateList(data, size);
    try {
        std::list<X509Certificate*> chain = GetCertificateChain(data, size);
        if (!chain.empty()) delete chain.back();
    } catch (const std::exception&) {
    }
    DeleteCertificateList();

    unsigned long lengths[3] = {};
    ParseTLVValue(data, size, nullptr, &lengths[0], nullptr, &lengths[1], nullptr, &lengths[2]);
    char label[64];
    unsigned long labelLength = sizeof(label);
    MakeCertificateLabel(data, size, label, &labelLength);
    return 0;
}
