// Owned, exactly sized array of bytes.
#pragma once

#include <ostream>

// Holds a byte pointer together with its length, so callers that pass a count can store zero bytes
// as content. Calls taking only a text pointer carry no count, so the extent has to come from the
// bytes themselves. Copying and destruction are user-declared and no move is, so std::move on a
// buffer still copies.
class ByteBuffer {
  public:
    ByteBuffer();
    explicit ByteBuffer(const unsigned char* text);
    ByteBuffer(const ByteBuffer& other);
    virtual ~ByteBuffer();

    void SetData(const unsigned char* bytes, unsigned long count);
    const unsigned char* GetData() const;
    unsigned long GetLength() const;
    void Clear();
    void SetLength(unsigned long count);
    void ConcatData(const unsigned char* bytes, unsigned long count);
    bool Equals(const unsigned char* bytes, unsigned long count) const;
    unsigned char GetAt(unsigned long position) const;
    bool SetAt(unsigned long position, unsigned char value);

    ByteBuffer& operator=(const ByteBuffer& other);
    ByteBuffer& operator=(const unsigned char* text);
    ByteBuffer& operator=(unsigned char value);
    ByteBuffer& operator+=(const ByteBuffer& other);
    ByteBuffer& operator+=(const unsigned char* text);
    ByteBuffer& operator+=(unsigned char value);
    // Not const: on a const buffer, buffer[i] instead goes through the pointer conversion below
    // and indexes the raw bytes.
    unsigned char& operator[](const unsigned long& position);
    bool operator==(const ByteBuffer& other) const;
    bool operator==(const unsigned char* text) const;
    // Implicit, and the length is lost on the way; pair the pointer with GetLength.
    operator unsigned char const*() const;

    // First position at or after start holding value; all bits set when there is none.
    unsigned long Find(unsigned char value, unsigned long start) const;
    void ForceData(unsigned char value);
    void SetIndex(int index);
    int GetIndex() const;

  private:
    bool Replace(const unsigned char* bytes, unsigned long count);
    bool Append(const unsigned char* bytes, unsigned long count);

    // Signed, unlike the unsigned long byte positions.
    int index_;
    unsigned long length_;
    unsigned char* data_;
};

// Not a friend, so it can use only the public members.
std::ostream& operator<<(std::ostream& out, const ByteBuffer& buffer);
