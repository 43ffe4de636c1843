/*
 * Pins down the edges of the byte buffer: what each way of filling it stores, what counts as
 * equal, and what out-of-range access returns. Each test builds its own buffers, so they share no
 * state. Contents are mostly checked through Equals, which takes an explicit length and so does
 * not depend on a terminator.
 */
#include "toolkit/byte_buffer.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {
const unsigned char* Text(const char* text) {
    return reinterpret_cast<const unsigned char*>(text);
}
}  // namespace

TEST(ByteBuffer, TextConstructionKeepsTerminatorButComparisonDoesNot) {
    ByteBuffer abc(Text("abc"));
    EXPECT_EQ(abc.GetLength(), 4u);
    // The buffer holds 4 bytes, 'a' 'b' 'c' and the zero, while == measures the text as 3, so the
    // lengths differ.
    EXPECT_FALSE(abc == Text("abc"));
    EXPECT_TRUE(abc.Equals(Text("abc"), 4));
    EXPECT_FALSE(abc.Equals(Text("abc"), 3));

    ByteBuffer appended;
    appended += Text("abc");
    EXPECT_EQ(appended.GetLength(), 3u);
    EXPECT_TRUE(appended == Text("abc"));
    appended = Text("abc");
    EXPECT_EQ(appended.GetLength(), 4u);
}

TEST(ByteBuffer, SetLengthDiscardsContentAndFillsCC) {
    ByteBuffer buffer;
    buffer.SetData(Text("hello"), 5);
    buffer.SetLength(3);
    ASSERT_EQ(buffer.GetLength(), 3u);
    for (unsigned long i = 0; i < 3; ++i) EXPECT_EQ(buffer.GetAt(i), 0xCC);
    buffer.SetLength(0);
    EXPECT_NE(buffer.GetData(), nullptr);
    EXPECT_EQ(buffer.GetLength(), 0u);
}

TEST(ByteBuffer, AssigningEmptyBufferKeepsTargetClearEmptiesIt) {
    ByteBuffer target, empty;
    target.SetData(Text("xy"), 2);
    // An empty source leaves the target as it was; only Clear empties it.
    target = empty;
    EXPECT_TRUE(target.Equals(Text("xy"), 2));
    ByteBuffer& alias = target;
    target = alias;
    EXPECT_TRUE(target.Equals(Text("xy"), 2));
    target.Clear();
    EXPECT_EQ(target.GetData(), nullptr);
    EXPECT_EQ(target.GetLength(), 0u);
    EXPECT_FALSE(ByteBuffer() == ByteBuffer());
}

TEST(ByteBuffer, BoundsOfGetAtSetAtAndFind) {
    ByteBuffer buffer;
    buffer.SetData(Text("abca"), 4);
    EXPECT_EQ(buffer.GetAt(4), 0);
    EXPECT_FALSE(buffer.SetAt(4, 'z'));
    EXPECT_TRUE(buffer.SetAt(3, 'z'));
    EXPECT_EQ(buffer.GetAt(3), 'z');
    EXPECT_EQ(buffer.Find('a', 0), 0u);
    EXPECT_EQ(buffer.Find('c', 2), 2u);
    // The 'a' at index 3 became 'z' above, so a search from 1 finds nothing.
    EXPECT_EQ(buffer.Find('a', 1), static_cast<unsigned long>(-1));
    EXPECT_EQ(buffer.Find('a', 4), static_cast<unsigned long>(-1));
    EXPECT_EQ(ByteBuffer().Find('a', 0), static_cast<unsigned long>(-1));
    EXPECT_FALSE(ByteBuffer().SetAt(0, 1));
}

TEST(ByteBuffer, AppendingCopiesAndIndexIsNeverCopied) {
    ByteBuffer buffer;
    buffer.SetIndex(7);
    buffer += static_cast<unsigned char>(1);
    buffer.ConcatData(Text("\x02\x03"), 2);
    buffer += buffer;  // appending itself reads the old bytes
    EXPECT_TRUE(buffer.Equals(Text("\x01\x02\x03\x01\x02\x03"), 6));
    ByteBuffer copy(buffer);
    EXPECT_EQ(copy.GetIndex(), 0);
    EXPECT_TRUE(copy == buffer);
    // Overwrites the six bytes of the copy in place; the original still ending in 0x03 shows that
    // the two share no storage.
    copy.ForceData(0xAB);
    EXPECT_EQ(copy.GetAt(5), 0xAB);
    EXPECT_EQ(buffer.GetAt(5), 0x03);
    copy = static_cast<unsigned char>(9);
    EXPECT_EQ(copy.GetLength(), 1u);
}

TEST(ByteBuffer, PrintsLengthAndLowerCaseHex) {
    ByteBuffer buffer;
    buffer.SetData(Text("\x0a\xff"), 2);
    std::ostringstream out;
    out << buffer;
    // Each byte is followed by a space, the last one too.
    EXPECT_EQ(out.str(), "Length=2 Data=0a ff ");
    std::ostringstream none;
    none << ByteBuffer();
    EXPECT_EQ(none.str(), "null");
}
