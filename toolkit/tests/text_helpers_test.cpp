/*
 * Pins down the small text helpers at their edges: hex decoding, number reading, copying of
 * blank-padded fields and the choice of the message language. The tests are independent of each
 * other and mostly run tables of input and expected result. Bad input is expected to give a fixed
 * fallback value, not an exception.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "toolkit/hex.h"
#include "toolkit/message_language.h"
#include "toolkit/pkcs11_text.h"

TEST(HexToString, DecodesLowerCasePairs) {
    EXPECT_EQ(hex_to_string("3c68746d6c3e"), "<html>");
    EXPECT_EQ(hex_to_string("00ff7f"), "");  // cut at the first NUL
    // 41 and 42 are kept, 00 ends the text, and 43 is lost.
    EXPECT_EQ(hex_to_string("41420043"), "AB");
    EXPECT_EQ(hex_to_string(""), "");
    // Bytes above 7F pass through unchanged; here they form one UTF-8 character.
    EXPECT_EQ(hex_to_string("c3a9"), "\xc3\xa9");
}

TEST(HexToString, MalformedTextGivesNothingAtAll) {
    // One bad character or an odd length voids the whole text: "41g2" does not even give the "A"
    // of its first pair.
    for (const char* bad : {"414", "4A", "41 42", "41g2", "4142-1", "0x41"}) {
        EXPECT_EQ(hex_to_string(bad), "") << bad;
    }
}

TEST(ToSizeT, ReadsLeadingDecimalNumber) {
    // The failure value is also the largest number, so a caller cannot tell "18446744073709551615"
    // from an error. One more than that overflows and gives the same value, and negative numbers
    // give it too instead of wrapping round.
    constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
    struct Case {
        const char* text;
        uint64_t expected;
    } cases[] = {
        {"42", 42},
        {"   42", 42},
        {"42x", 42},
        {"18446744073709551615", kNone},
        {"18446744073709551614", 18446744073709551614ull},
        {"18446744073709551616", kNone},
        {"", kNone},
        {"abc", kNone},
        {"-1", kNone},
        {"-5", kNone},
    };
    for (const Case& c : cases) EXPECT_EQ(to_size_t(c.text), c.expected) << c.text;
    EXPECT_EQ(to_size_t(nullptr), kNone);
}

TEST(CopyString, DropsTrailingBlanksOfPaddedField) {
    char label[32];
    std::memset(label, ' ', sizeof(label));
    std::memcpy(label, "Token", 5);
    // One byte longer than the field and zeroed, since copyString adds no NUL of its own.
    char destination[33] = {};
    copyString(destination, label, 32);
    EXPECT_STREQ(destination, "Token");

    std::memset(label, ' ', sizeof(label));
    std::memset(destination, 0, sizeof(destination));
    copyString(destination, label, 32);
    // A field of blanks alone is the exception: all 32 are copied, none dropped.
    EXPECT_EQ(std::string(destination), std::string(32, ' '));

    // Inner blanks stay, and nothing is written beyond the copied characters.
    std::memcpy(label, "My Card  ", 9);
    std::memset(destination, 'Z', sizeof(destination));
    copyString(destination, label, 9);
    // Nine characters less two trailing blanks leave seven; the Z right after them shows that no
    // NUL is written.
    EXPECT_EQ(std::string(destination, 10), "My CardZZZ");

    // A NUL inside is copied with what follows it: the name is not cut there.
    std::memset(label, ' ', sizeof(label));
    std::memcpy(label, "Se\0cret", 7);
    std::memset(destination, 0, sizeof(destination));
    copyString(destination, label, 32);
    // The length is explicit because a plain literal would end at the NUL. Seven characters are
    // copied, and the eighth is from the zero fill.
    EXPECT_EQ(std::string(destination, 8), std::string("Se\0cret\0", 8));

    // A null on either side must be ignored; the test passes by not crashing.
    copyString(nullptr, label, 9);
    copyString(destination, nullptr, 9);
}

// gettext's order, landing on the first language the texts exist in.
TEST(MessageLanguage, FollowsGettextsOrder) {
    struct Case {
        const char* languages;
        const char* locale;
        const char* chosen;
    } cases[] = {
        {"", "fr_CA", "fr_CA"},
        {"", "", "en_US"},
        {"", "C", "en_US"},
        {"", "POSIX", "en_US"},
        {"de", "C.UTF-8", "en_US"},  // the C locale ignores LANGUAGE
        {"de_AT:fr", "fr_FR", "de_AT"},
        {"it:es:fr", "fr_FR", "es"},
        {"it", "fr_FR", "it"},  // nothing translated: English everywhere
        {"", "it_IT", "it_IT"},
        {"::en_GB.UTF-8:fr", "de_DE", "en_GB"},
        {"C:fr", "de_DE", "fr"},
    };
    // In "it:es:fr" the untranslated "it" is passed over for "es". In "::en_GB.UTF-8:fr" the empty
    // entries are skipped and the codeset is dropped, but the region stays.
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseMessageLanguage(c.languages, c.locale), c.chosen)
            << c.languages << " / " << c.locale;
    }
    EXPECT_TRUE(IsTranslatedLanguage("de_CH"));
    EXPECT_FALSE(IsTranslatedLanguage("nl_NL"));
    // Starting with a known language code is not enough.
    EXPECT_FALSE(IsTranslatedLanguage("esx"));
}
