/*
 * Checks that a certificate is announced once per day number, that unusable reports are refused,
 * and how the notice text is worded and escaped.
 */
#include "certificate_notice.h"

#include <gtest/gtest.h>

namespace {

TEST(CertificateNotices, OncePerCertificateAndDay) {
    CertificateNotices notices;
    EXPECT_TRUE(notices.Claim("AA:BB", 20000));
    EXPECT_FALSE(notices.Claim("AA:BB", 20000));
    EXPECT_TRUE(notices.Claim("CC:DD", 20000));
    EXPECT_TRUE(notices.Claim("AA:BB", 20001));
    EXPECT_FALSE(notices.Claim("", 20002));
    // Nothing is sent without an application, and a malformed message is refused.
    EXPECT_FALSE(notices.Report(nullptr, "EE:FF", "x", 3, 20000));
    // g_variant_new returns a floating reference; sinking it makes the test the owner, so the
    // unref below is the matching release.
    GVariant* wrong = g_variant_ref_sink(g_variant_new("(si)", "AA", 3));
    EXPECT_FALSE(notices.ReportMessage(nullptr, wrong));
    g_variant_unref(wrong);
}

// Negative days mean expired, zero means today, and one takes the singular.
TEST(CertificateNotices, BodySaysHowLongIsLeft) {
    struct Case {
        long long days;
        const char* body;
    } cases[] = {{-3, "“Mail” has expired."},
                 {0, "“Mail” expires today."},
                 {1, "“Mail” expires in 1 day."},
                 {12, "“Mail” expires in 12 days."}};
    for (const Case& c : cases) EXPECT_EQ(CertificateNotices::BodyText("Mail", c.days), c.body);
}

TEST(CertificateNotices, NamesAreTextInTheMarkupBody) {
    EXPECT_EQ(CertificateNotices::BodyText("<b>Mail</b> & \"x\"", -1),
              "“&lt;b&gt;Mail&lt;/b&gt; &amp; &quot;x&quot;” has expired.");
    // Control characters become \x and two hexadecimal digits: the newline, byte 10, turns into
    // \x0A.
    EXPECT_EQ(CertificateNotices::BodyText(std::string("a\nb\x1b", 4), 0),
              "“a\\x0Ab\\x1B” expires today.");
}

}  // namespace
