#include <cstddef>
#include <cstdint>

#include "toolkit/der_pkcs12.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t bits = 0;
    getECCPubKeyLengthByOID(data, size, &bits);
    if (bits > 1024) __builtin_trap();  // no named curve is that large
    return 0;
}
