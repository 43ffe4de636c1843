/*
 * Keeps a byte string in one malloc block together with its length. Writes that change the size go
 * through Replace or Append, which fill a fresh block before the old one is freed, while SetLength
 * drops the old contents first. A null block means "no data" and differs from an empty value,
 * which still has a block: copying, assigning or appending from a buffer without data changes
 * nothing. Callers of the void setters learn of a failed allocation only by looking at the data or
 * length afterwards.
 */
#include "toolkit/byte_buffer.h"

#include <cstdlib>
#include <cstring>
#include <ios>

ByteBuffer::ByteBuffer() : index_(0), length_(0), data_(nullptr) {}

// The terminating zero is stored too, so the text "ab" gives a length of 3. Delegating to the
// default constructor first matters because Replace frees data_, which must be null by then.
ByteBuffer::ByteBuffer(const unsigned char* text) : ByteBuffer() {
    if (text != nullptr) Replace(text, std::strlen(reinterpret_cast<const char*>(text)) + 1);
}

ByteBuffer::ByteBuffer(const ByteBuffer& other) : ByteBuffer() {
    if (other.data_ != nullptr) Replace(other.data_, other.length_);
}

ByteBuffer::~ByteBuffer() {
    std::free(data_);
}

// At least one byte is allocated, so an empty value still gets a non-null block. If the allocation
// fails, the old contents are gone and the buffer holds no data.
bool ByteBuffer::Replace(const unsigned char* bytes, unsigned long count) {
    // The source may lie inside our own storage, so take the new block before freeing.
    unsigned char* block = static_cast<unsigned char*>(std::malloc(count ? count : 1));
    if (block != nullptr && count != 0) std::memcpy(block, bytes, count);
    std::free(data_);
    data_ = block;
    length_ = block != nullptr ? count : 0;
    return block != nullptr;
}

// Unlike Replace, a failed allocation leaves the old contents and length as they were.
bool ByteBuffer::Append(const unsigned char* bytes, unsigned long count) {
    unsigned char* block =
        static_cast<unsigned char*>(std::malloc(length_ + count ? length_ + count : 1));
    if (block == nullptr) return false;
    if (length_ != 0) std::memcpy(block, data_, length_);
    if (count != 0) std::memcpy(block + length_, bytes, count);
    std::free(data_);
    data_ = block;
    length_ += count;
    return true;
}

void ByteBuffer::SetData(const unsigned char* bytes, unsigned long count) {
    if (bytes != nullptr) Replace(bytes, count);
}

const unsigned char* ByteBuffer::GetData() const {
    return data_;
}

unsigned long ByteBuffer::GetLength() const {
    return length_;
}

void ByteBuffer::Clear() {
    std::free(data_);
    data_ = nullptr;
    length_ = 0;
}

// Does not preserve contents: the old bytes are dropped and each new byte reads 0xCC until it is
// written. A failed allocation leaves the buffer without data.
void ByteBuffer::SetLength(unsigned long count) {
    Clear();
    unsigned char* block = static_cast<unsigned char*>(std::malloc(count ? count : 1));
    if (block == nullptr) return;
    std::memset(block, 0xCC, count);
    data_ = block;
    length_ = count;
}

void ByteBuffer::ConcatData(const unsigned char* bytes, unsigned long count) {
    if (bytes != nullptr) Append(bytes, count);
}

bool ByteBuffer::Equals(const unsigned char* bytes, unsigned long count) const {
    if (bytes == nullptr || count != length_) return false;
    return count == 0 || std::memcmp(data_, bytes, count) == 0;
}

// A position past the end reads as 0, which looks the same as a stored zero byte; compare with
// GetLength to tell them apart.
unsigned char ByteBuffer::GetAt(unsigned long position) const {
    if (data_ == nullptr || position >= length_) return 0;
    return data_[position];
}

bool ByteBuffer::SetAt(unsigned long position, unsigned char value) {
    if (data_ == nullptr || position >= length_) return false;
    data_[position] = value;
    return true;
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
    if (this != &other && other.data_ != nullptr) Replace(other.data_, other.length_);
    return *this;
}

ByteBuffer& ByteBuffer::operator=(const unsigned char* text) {
    if (text != nullptr) Replace(text, std::strlen(reinterpret_cast<const char*>(text)) + 1);
    return *this;
}

ByteBuffer& ByteBuffer::operator=(unsigned char value) {
    Replace(&value, 1);
    return *this;
}

ByteBuffer& ByteBuffer::operator+=(const ByteBuffer& other) {
    if (other.data_ != nullptr) {
        // Appending a buffer to itself reads the old block while the new one is filled.
        Append(other.data_, other.length_);
    }
    return *this;
}

ByteBuffer& ByteBuffer::operator+=(const unsigned char* text) {
    // Here the terminating zero is left out: appending "ab" to 3 bytes gives 5.
    if (text != nullptr) Append(text, std::strlen(reinterpret_cast<const char*>(text)));
    return *this;
}

ByteBuffer& ByteBuffer::operator+=(unsigned char value) {
    Append(&value, 1);
    return *this;
}

unsigned char& ByteBuffer::operator[](const unsigned long& position) {
    return data_[position];
}

bool ByteBuffer::operator==(const ByteBuffer& other) const {
    if (other.data_ == nullptr || other.length_ != length_) return false;
    return length_ == 0 || std::memcmp(data_, other.data_, length_) == 0;
}

bool ByteBuffer::operator==(const unsigned char* text) const {
    if (text == nullptr) return false;
    unsigned long count = std::strlen(reinterpret_cast<const char*>(text));
    if (count != length_) return false;
    return count == 0 || std::memcmp(data_, text, count) == 0;
}

ByteBuffer::operator unsigned char const*() const {
    return data_;
}

// Returns the largest unsigned long when the value is absent, when start is at or past the end,
// and when there is no data.
unsigned long ByteBuffer::Find(unsigned char value, unsigned long start) const {
    for (unsigned long i = start; data_ != nullptr && i < length_; ++i) {
        if (data_[i] == value) return i;
    }
    return static_cast<unsigned long>(-1);
}

void ByteBuffer::ForceData(unsigned char value) {
    if (data_ != nullptr && length_ != 0) std::memset(data_, value, length_);
}

// The index is only stored for the caller. No other operation here reads it, a copy-constructed
// buffer starts at 0, and assignment leaves the target's own index alone.
void ByteBuffer::SetIndex(int index) {
    index_ = index;
}

int ByteBuffer::GetIndex() const {
    return index_;
}

// Two bytes 0x3f and 0xa0 print as "Length=2 Data=3f a0 " with a trailing space. The digits come
// from a table, so the stream's own hex and fill settings are not needed.
std::ostream& operator<<(std::ostream& out, const ByteBuffer& buffer) {
    if (buffer.GetData() == nullptr) return out << "null";
    static const char kDigits[] = "0123456789abcdef";
    out << "Length=" << std::dec << buffer.GetLength() << " Data=";
    for (unsigned long i = 0; i < buffer.GetLength(); ++i) {
        unsigned char byte = buffer.GetData()[i];
        out << kDigits[byte >> 4] << kDigits[byte & 0x0F] << ' ';
    }
    return out;
}
