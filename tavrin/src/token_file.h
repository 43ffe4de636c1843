// The token file: a small binary envelope (magic, version, length, SHA-256) around JSON.
#pragma once

#include <string>

#include "token.h"

namespace tavrin {

Bytes EncodeToken(const Token& token);
// False with a reason when the bytes are not one whole, intact token file.
bool DecodeToken(const Bytes& data, Token& token, std::string& error);

bool ReadTokenFile(const std::string& path, Token& token, std::string& error);
// Writes beside the target, syncs, renames over it and syncs the folder, so a reader
// sees either the old file or the new one.
bool WriteTokenFile(const std::string& path, const Token& token, std::string& error);

// Names the folder scan skips: hidden files, among them the temporary files of writes.
bool IsTokenFileName(const std::string& name);

std::string ToHex(const Bytes& bytes);
bool FromHex(const std::string& text, Bytes& out);

}  // namespace tavrin
