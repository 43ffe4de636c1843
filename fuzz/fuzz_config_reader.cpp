/*
 * Writes the input to a scratch file, because the reader opens its configuration by path, then
 * searches it through a read handle and updates it through a write handle. Each run overwrites the
 * file and removes it at the end.
 */
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "toolkit/config_reader.h"

namespace {

// The process id keeps fuzzers running side by side from overwriting each other's file.
std::string ScratchPath() {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(base) + "/velanto-fuzz-config-" + std::to_string(getpid());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = ScratchPath();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    SYS_ConfigHandle* handle = SYS_ConfigOpen(path.c_str());
    if (handle != nullptr) {
        char value[128];
        int32_t length = sizeof(value);
        // The last byte is judged only when the length reaches 127: value starts uninitialised, so
        // after a shorter text that byte means nothing.
        if (SYS_ConfigSearchString(handle, "lib", value, &length) == 0 &&
            value[sizeof(value) - 1] != '\0' && length >= 127) {
            __builtin_trap();
        }
        char tiny[3];
        // The length goes in by pointer and may be changed, so it is set back to 3 before each
        // search.
        for (int32_t result = SYS_ConfigSearchFirstString(handle, "lib", tiny, &(length = 3));
             result == 0; result = SYS_ConfigSearchNextString(handle, "lib", tiny, &(length = 3))) {
        }
        int32_t number = 0;
        SYS_ConfigSearchInt(handle, "count", &number);
        SYS_ConfigEntry entry;
        for (int32_t result = SYS_ConfigSearchFirstValue(handle, &entry); result == 0;
             result = SYS_ConfigSearchNextValue(handle, &entry)) {
        }
        SYS_ConfigClose(handle);
    }

    handle = SYS_ConfigOpenForWrite(path.c_str());
    if (handle != nullptr) {
        SYS_ConfigUpdateString(handle, "lib", "/usr/lib");
        char value[128];
        int32_t length = sizeof(value);
        SYS_ConfigSearchString(handle, "lib", value, &length);
        SYS_ConfigClose(handle);
    }
    unlink(path.c_str());
    return 0;
}
