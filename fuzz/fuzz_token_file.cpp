// The stand-in module's token-file reader on arbitrary bytes: as a whole file, and as the
// payload of an intact envelope, which takes the bytes past the checksum into the parser.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "token_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tavrin::Bytes bytes(data, data + size);
    tavrin::Token token;
    std::string error;
    tavrin::DecodeToken(bytes, token, error);

    tavrin::Bytes file = {'T', 'A', 'V', 'R', 'I', 'N', 'T', 'K', 1, 0, 0, 0};
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(size >> (8 * i)));
    file.insert(file.end(), data, data + size);
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(file.data(), file.size(), digest, &length, EVP_sha256(), nullptr);
    file.insert(file.end(), digest, digest + 32);
    tavrin::Token parsed;
    if (tavrin::DecodeToken(file, parsed, error)) {
        // What was read whole is written back and read again to the same token.
        tavrin::Token again;
        if (!tavrin::DecodeToken(tavrin::EncodeToken(parsed), again, error)) __builtin_trap();
        if (tavrin::EncodeToken(again) != tavrin::EncodeToken(parsed)) __builtin_trap();
    }
    return 0;
}
