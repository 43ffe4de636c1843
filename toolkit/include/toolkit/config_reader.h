// Reader and rewriter of the maker's plain-text configuration files.
#pragma once

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// One open configuration; created by an open function, released by SYS_ConfigClose.
typedef struct SYS_ConfigHandle {
    FILE* entries;   // entries stream; its position is shared by all searches
    char* path;      // path of the entries file
    DIR* directory;  // directory stream of a directory configuration, else NULL
} SYS_ConfigHandle;

// Filled by the key enumeration.
typedef struct SYS_ConfigEntry {
    char key[256];
    int32_t kind;
} SYS_ConfigEntry;

SYS_ConfigHandle* SYS_ConfigOpen(const char* name);
SYS_ConfigHandle* SYS_ConfigOpenUserSettings(const char* name);
SYS_ConfigHandle* SYS_ConfigOpen32bit64bit(const char* name);
SYS_ConfigHandle* SYS_ConfigOpenForWrite(const char* name);
SYS_ConfigHandle* SYS_ConfigOpenCreateUserSettings(const char* name);
SYS_ConfigHandle* SYS_ConfigOpenForWrite32bit64bit(const char* name);
int32_t SYS_ConfigClose(SYS_ConfigHandle* handle);

// length: in, the buffer's capacity (terminator included); out, the value's length.
int32_t SYS_ConfigSearchString(SYS_ConfigHandle* handle, const char* key, char* value,
                               int32_t* length);
int32_t SYS_ConfigSearchFirstString(SYS_ConfigHandle* handle, const char* key, char* value,
                                    int32_t* length);
int32_t SYS_ConfigSearchNextString(SYS_ConfigHandle* handle, const char* key, char* value,
                                   int32_t* length);
int32_t SYS_ConfigSearchInt(SYS_ConfigHandle* handle, const char* key, int32_t* value);

int32_t SYS_ConfigSearchFirstValue(SYS_ConfigHandle* handle, SYS_ConfigEntry* entry);
int32_t SYS_ConfigSearchNextValue(SYS_ConfigHandle* handle, SYS_ConfigEntry* entry);

// length: in, the buffer's capacity; out, the name's length plus its terminator.
int32_t SYS_ConfigSearchFirstChild(SYS_ConfigHandle* handle, char* name, int32_t* length);
int32_t SYS_ConfigSearchNextChild(SYS_ConfigHandle* handle, char* name, int32_t* length);

int32_t SYS_ConfigUpdateString(SYS_ConfigHandle* handle, const char* key, const char* value);
int32_t SYS_ConfigUpdateInt(SYS_ConfigHandle* handle, const char* key, int32_t value);

#ifdef __cplusplus
}
#endif
