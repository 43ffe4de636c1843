#include "toolkit/config_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kPathSize = 1024;
constexpr size_t kLineSize = 1024;
constexpr int32_t kEntryKind = 2;

// Builds the path of a configuration name; false when it would not fit kPathSize.
bool ResolvePath(const char* name, char* path) {
    int written;
    if (name[0] == '/') {
        written = std::snprintf(path, kPathSize, "%s", name);
    } else {
        const char* base = std::getenv("BN_PATH");
        if (base == nullptr) base = "/etc/Brennet";
        written = std::snprintf(path, kPathSize, "%s/%s", base, name);
    }
    return written >= 0 && static_cast<size_t>(written) < kPathSize;
}

// Reads the next piece of at most 1023 characters and strips one LF, then one CR.
bool ReadLine(FILE* stream, char* line, bool stripCarriageReturn) {
    if (std::fgets(line, kLineSize, stream) == nullptr) return false;
    size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    if (stripCarriageReturn && length > 0 && line[length - 1] == '\r') line[--length] = '\0';
    return true;
}

// Value of the line for key, or null when the line is not "key: value".
const char* MatchKey(const char* line, const char* key) {
    if (line[0] == '#') return nullptr;
    size_t keyLength = std::strlen(key);
    if (std::strncmp(line, key, keyLength) != 0) return nullptr;
    if (line[keyLength] != ':' || line[keyLength + 1] != ' ') return nullptr;
    return line + keyLength + 2;
}

const char* Search(SYS_ConfigHandle* handle, const char* key, bool wrap, char* line) {
    if (handle == nullptr || handle->entries == nullptr || key == nullptr) return nullptr;
    bool wrapped = false;
    for (;;) {
        while (ReadLine(handle->entries, line, true)) {
            const char* value = MatchKey(line, key);
            if (value != nullptr) return value;
        }
        if (!wrap || wrapped) return nullptr;
        wrapped = true;
        std::rewind(handle->entries);
    }
}

int32_t SearchString(SYS_ConfigHandle* handle, const char* key, char* value, int32_t* length,
                     bool wrap) {
    if (value == nullptr || length == nullptr) return -1;
    char line[kLineSize];
    const char* found = Search(handle, key, wrap, line);
    if (found == nullptr) return -1;
    size_t valueLength = std::strlen(found);
    if (*length > 0) {
        size_t capacity = static_cast<size_t>(*length);
        size_t copied = valueLength < capacity ? valueLength : capacity - 1;
        std::memcpy(value, found, copied);
        value[copied] = '\0';
    }
    *length = static_cast<int32_t>(valueLength);
    return 0;
}

int32_t NextValue(SYS_ConfigHandle* handle, SYS_ConfigEntry* entry) {
    if (handle == nullptr || handle->entries == nullptr || entry == nullptr) return -1;
    char line[kLineSize];
    while (ReadLine(handle->entries, line, false)) {
        if (line[0] == '#') continue;
        const char* colon = std::strchr(line, ':');
        if (colon == nullptr) continue;
        size_t keyLength = static_cast<size_t>(colon - line);
        if (keyLength >= sizeof(entry->key)) keyLength = sizeof(entry->key) - 1;
        std::memcpy(entry->key, line, keyLength);
        entry->key[keyLength] = '\0';
        entry->kind = kEntryKind;
        return 0;
    }
    entry->kind = kEntryKind;
    return -1;
}

int32_t NextChild(SYS_ConfigHandle* handle, char* name, int32_t* length) {
    if (handle == nullptr || handle->directory == nullptr || name == nullptr || length == nullptr) {
        return -1;
    }
    while (struct dirent* entry = readdir(handle->directory)) {
        const char* child = entry->d_name;
        if (std::strcmp(child, "conf") == 0 || std::strcmp(child, ".") == 0 ||
            std::strcmp(child, "..") == 0) {
            continue;
        }
        size_t childLength = std::strlen(child);
        if (*length > 0 && childLength < static_cast<size_t>(*length)) {
            std::memcpy(name, child, childLength + 1);
            *length = static_cast<int32_t>(childLength + 1);
        } else if (*length > 0) {
            std::memcpy(name, child, static_cast<size_t>(*length));
        }
        return 0;
    }
    return -1;
}

// Writes the text beside the file and renames it over the file, so that a crash or a full
// disk leaves either the old or the new content, never a cut file. The file keeps its mode
// and owner; a symbolic link stays a link to the rewritten file. Returns the new file open
// for reading and writing, positioned at its end, or null with the file unchanged.
FILE* WriteAside(const char* path, const std::string& text) {
    char* resolved = realpath(path, nullptr);
    std::string target = resolved != nullptr ? resolved : path;
    std::free(resolved);
    struct stat status;
    if (stat(target.c_str(), &status) != 0) return nullptr;

    std::string temporary = target + ".XXXXXX";
    int descriptor = mkstemp(temporary.data());
    if (descriptor < 0) return nullptr;
    // Owner first: a change of owner may clear the set-id bits that the mode then restores.
    struct stat created;
    bool written = fstat(descriptor, &created) == 0;
    if (written && (created.st_uid != status.st_uid || created.st_gid != status.st_gid)) {
        written = fchown(descriptor, status.st_uid, status.st_gid) == 0;
    }
    written = written && fchmod(descriptor, status.st_mode & 07777) == 0;
    FILE* stream = written ? fdopen(descriptor, "w+") : nullptr;
    if (stream == nullptr) {
        close(descriptor);
        unlink(temporary.c_str());
        return nullptr;
    }
    written = std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
              std::fflush(stream) == 0 && fsync(descriptor) == 0 &&
              rename(temporary.c_str(), target.c_str()) == 0;
    if (!written) {
        std::fclose(stream);
        unlink(temporary.c_str());
        return nullptr;
    }
    return stream;
}

void FreeHandle(SYS_ConfigHandle* handle) {
    if (handle->directory != nullptr) closedir(handle->directory);
    if (handle->entries != nullptr) std::fclose(handle->entries);
    std::free(handle->path);
    std::free(handle);
}

}  // namespace

extern "C" {

SYS_ConfigHandle* SYS_ConfigOpen(const char* name) {
    if (name == nullptr) return nullptr;
    char path[kPathSize];
    if (!ResolvePath(name, path)) return nullptr;
    struct stat status;
    if (stat(path, &status) != 0) return nullptr;
    auto* handle = static_cast<SYS_ConfigHandle*>(std::calloc(1, sizeof(SYS_ConfigHandle)));
    if (handle == nullptr) return nullptr;

    if (S_ISDIR(status.st_mode)) {
        handle->directory = opendir(path);
        char entries[kPathSize];
        int written = std::snprintf(entries, sizeof(entries), "%s/conf", path);
        // A cut path would name some other file; refuse it instead.
        if (handle->directory == nullptr || written < 0 ||
            static_cast<size_t>(written) >= sizeof(entries)) {
            FreeHandle(handle);
            return nullptr;
        }
        handle->entries = std::fopen(entries, "r");
        handle->path = strdup(entries);
    } else {
        handle->entries = std::fopen(path, "r");
        handle->path = strdup(path);
    }
    if (handle->entries == nullptr || handle->path == nullptr) {
        FreeHandle(handle);
        return nullptr;
    }
    return handle;
}

SYS_ConfigHandle* SYS_ConfigOpenUserSettings(const char* name) {
    return SYS_ConfigOpen(name);
}

SYS_ConfigHandle* SYS_ConfigOpen32bit64bit(const char* name) {
    return SYS_ConfigOpen(name);
}

SYS_ConfigHandle* SYS_ConfigOpenForWrite(const char* name) {
    SYS_ConfigHandle* handle = SYS_ConfigOpen(name);
    if (handle == nullptr) return nullptr;
    struct stat status;
    if (stat(handle->path, &status) != 0 || (status.st_mode & S_IWUSR) == 0) {
        FreeHandle(handle);
        return nullptr;
    }
    return handle;
}

SYS_ConfigHandle* SYS_ConfigOpenCreateUserSettings(const char* name) {
    return SYS_ConfigOpenForWrite(name);
}

SYS_ConfigHandle* SYS_ConfigOpenForWrite32bit64bit(const char* name) {
    return SYS_ConfigOpenForWrite(name);
}

int32_t SYS_ConfigClose(SYS_ConfigHandle* handle) {
    if (handle == nullptr) return -1;
    int32_t result = 0;
    if (handle->directory != nullptr) result = closedir(handle->directory);
    if (handle->entries != nullptr) result = std::fclose(handle->entries);
    std::free(handle->path);
    std::free(handle);
    return result;
}

int32_t SYS_ConfigSearchString(SYS_ConfigHandle* handle, const char* key, char* value,
                               int32_t* length) {
    return SearchString(handle, key, value, length, true);
}

int32_t SYS_ConfigSearchFirstString(SYS_ConfigHandle* handle, const char* key, char* value,
                                    int32_t* length) {
    if (handle == nullptr || handle->entries == nullptr) return -1;
    std::rewind(handle->entries);
    return SearchString(handle, key, value, length, false);
}

int32_t SYS_ConfigSearchNextString(SYS_ConfigHandle* handle, const char* key, char* value,
                                   int32_t* length) {
    return SearchString(handle, key, value, length, false);
}

int32_t SYS_ConfigSearchInt(SYS_ConfigHandle* handle, const char* key, int32_t* value) {
    if (value == nullptr) return -1;
    char line[kLineSize];
    const char* found = Search(handle, key, true, line);
    if (found == nullptr) return -1;
    *value = std::atoi(found);
    return 0;
}

int32_t SYS_ConfigSearchFirstValue(SYS_ConfigHandle* handle, SYS_ConfigEntry* entry) {
    if (handle == nullptr || handle->entries == nullptr) return -1;
    std::rewind(handle->entries);
    return NextValue(handle, entry);
}

int32_t SYS_ConfigSearchNextValue(SYS_ConfigHandle* handle, SYS_ConfigEntry* entry) {
    return NextValue(handle, entry);
}

int32_t SYS_ConfigSearchFirstChild(SYS_ConfigHandle* handle, char* name, int32_t* length) {
    if (handle == nullptr || handle->directory == nullptr) return -1;
    rewinddir(handle->directory);
    return NextChild(handle, name, length);
}

int32_t SYS_ConfigSearchNextChild(SYS_ConfigHandle* handle, char* name, int32_t* length) {
    return NextChild(handle, name, length);
}

int32_t SYS_ConfigUpdateString(SYS_ConfigHandle* handle, const char* key, const char* value) {
    if (handle == nullptr || handle->entries == nullptr || handle->path == nullptr ||
        key == nullptr || value == nullptr) {
        return -1;
    }
    if (std::fseek(handle->entries, 0, SEEK_END) != 0) return -1;
    long size = std::ftell(handle->entries);
    if (size <= 0) return -1;
    std::string text(static_cast<size_t>(size), '\0');
    std::rewind(handle->entries);
    size_t count = std::fread(text.data(), 1, text.size(), handle->entries);
    std::fseek(handle->entries, 0, SEEK_END);
    if (count != text.size()) return -1;

    std::string rewritten;
    rewritten.reserve(text.size() + std::strlen(value));
    size_t keyLength = std::strlen(key);
    bool replaced = false;
    size_t start = 0;
    while (start < count) {
        const char* line = text.data() + start;
        const char* feed = static_cast<const char*>(std::memchr(line, '\n', count - start));
        // A last line without a line feed ends at the end of the data.
        size_t lineLength = feed != nullptr ? static_cast<size_t>(feed - line) : count - start;
        start += lineLength + 1;

        const char* colon = static_cast<const char*>(std::memchr(line, ':', lineLength));
        if (lineLength > 0 && line[0] != '#' && colon != nullptr &&
            static_cast<size_t>(colon - line) == keyLength &&
            std::memcmp(line, key, keyLength) == 0) {
            rewritten.append(key).append(": ").append(value);
            replaced = true;
        } else {
            rewritten.append(line, lineLength);
        }
        rewritten.push_back('\n');
    }
    // Nothing to replace: the file keeps its content as it is.
    if (!replaced) return -1;

    FILE* stream = WriteAside(handle->path, rewritten);
    if (stream == nullptr) return -1;
    std::fclose(handle->entries);
    handle->entries = stream;
    return 0;
}

int32_t SYS_ConfigUpdateInt(SYS_ConfigHandle* handle, const char* key, int32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%d", value);
    return SYS_ConfigUpdateString(handle, key, text);
}

}  // extern "C"
