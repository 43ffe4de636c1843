#include "cert_objects.h"

#include <gtest/gtest.h>

#include "cert_text.h"

using cardlayer::certs::Bytes;
namespace certs = cardlayer::certs;

namespace {

// The bytes of an identifier text; empty when it is not one.
Bytes identifierBytes(const std::string& text) {
    return certs::hexBytes(text);
}

}  // namespace

TEST(IdentifierText, ColonSeparatedUpperCaseAndBack) {
    struct Case {
        Bytes id;
        const char* text;
    } cases[] = {
        {{}, ""},
        {{0x01, 0xAB}, "01:AB"},
        {{0x00}, "00"},
        {{0xFF, 0x0F, 0xF0}, "FF:0F:F0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(certs::identifierText(c.id), c.text);
        EXPECT_EQ(identifierBytes(c.text), c.id) << c.text;
    }
    EXPECT_TRUE(identifierBytes("0G").empty());
    EXPECT_TRUE(identifierBytes("012").empty());
}

TEST(IdentifierText, SameTextSameNumberDifferentTextOther) {
    EXPECT_EQ(certs::identifierHash("01:AB"), certs::identifierHash(std::string("01:") + "AB"));
    EXPECT_NE(certs::identifierHash("01:AB"), certs::identifierHash("01:AC"));
}

TEST(EcPoint, ReadsWrappedAndBareForms) {
    Bytes p256(65, 0x11);
    p256[0] = 0x04;
    Bytes p521(133, 0x22);
    p521[0] = 0x04;
    for (const Bytes& point : {p256, p521}) {
        Bytes wrapped = certs::ecPointAttribute(point.data(), point.size());
        ASSERT_EQ(wrapped[0], 0x04);
        EXPECT_EQ(wrapped.size(), point.size() + (point.size() < 128 ? 2 : 3));
        EXPECT_EQ(certs::ecPointFromAttribute(wrapped), point);
        EXPECT_EQ(certs::ecPointFromAttribute(point), point);
    }
}

TEST(EcPoint, OnlyValidDerHoldingAPointIsUnwrapped) {
    const Bytes point = {0x04, 0x02, 0x04, 0xAA};  // bare, yet it reads as DER
    struct Case {
        Bytes value;
        std::size_t pointLength;
        Bytes expected;
    } cases[] = {
        {{0x04, 0x03, 0x04, 0x01, 0x02}, 0, {0x04, 0x01, 0x02}},
        {{0x04, 0x03, 0x04, 0x01, 0x02}, 3, {0x04, 0x01, 0x02}},
        // Not DER: a length in more bytes than needed, a trailing byte, a constructed form.
        {{0x04, 0x81, 0x03, 0x04, 0x01, 0x02}, 0, {0x04, 0x81, 0x03, 0x04, 0x01, 0x02}},
        {{0x04, 0x03, 0x04, 0x01, 0x02, 0x00}, 0, {0x04, 0x03, 0x04, 0x01, 0x02, 0x00}},
        {{0x24, 0x80, 0x04, 0x01, 0x04, 0x00, 0x00}, 0, {0x24, 0x80, 0x04, 0x01, 0x04, 0x00, 0x00}},
        // DER whose content is no point, or not one of the length the key's point has.
        {{0x04, 0x02, 0x05, 0x01}, 0, {0x04, 0x02, 0x05, 0x01}},
        {{0x04, 0x03, 0x04, 0x01, 0x02}, 5, {0x04, 0x03, 0x04, 0x01, 0x02}},
        {point, 0, {0x04, 0xAA}},
        {point, 4, point},
        {{}, 0, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(certs::ecPointFromAttribute(c.value, c.pointLength), c.expected)
            << c.value.size() << " bytes, point of " << c.pointLength;
}

TEST(EcPoint, KeySizeFromCurveOrPoint) {
    certs::KeyObject key;
    key.typeRead = true;
    key.keyType = CKK_EC;
    key.ecParams = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};  // prime256v1
    EXPECT_EQ(certs::keySizeBits(key), 256);
    // Explicit curve parameters name no curve: the point tells the size.
    key.ecParams = {0x30, 0x03, 0x02, 0x01, 0x01};
    Bytes point(97, 0x33);
    point[0] = 0x04;
    key.ecPoint = certs::ecPointAttribute(point.data(), point.size());
    EXPECT_EQ(certs::keySizeBits(key), 384);

    certs::KeyObject rsa;
    rsa.typeRead = true;
    rsa.keyType = CKK_RSA;
    rsa.modulus.assign(256, 0xC1);
    EXPECT_EQ(certs::keySizeBits(rsa), 2048);
}

TEST(RecordText, LongTextIsCutWithinItsFieldAndKeepsCharactersWhole) {
    char field[8];
    certs::copyText(field, "abc");
    EXPECT_STREQ(field, "abc");
    certs::copyText(field, "abcdefghij");
    EXPECT_STREQ(field, "abcdefg");
    // Six letters, then a two-byte character: cutting after 7 bytes would split it.
    certs::copyText(field, "abcdef\xC3\xA9xyz");
    EXPECT_STREQ(field, "abcdef");
}
