// Whether this computer trusts a path, with a store of the test's own named by SSL_CERT_FILE.
#include "toolkit/chain_trust.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fixtures.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A file that cannot be opened yields empty bytes rather than an error here.
Bytes Der(const std::string& name) {
    std::ifstream in(FixturePath(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// 2030-01-01, inside every fixture's validity but the expired authority's.
constexpr std::int64_t kNow = 1893456000;

// Replaces the computer's trust store by pointing OpenSSL's two environment variables at a
// temporary folder. They are process-wide, so they are removed again after each test. A test calls
// Trust before evaluating, since SetUp prepares only the empty directory.
class PathTrustTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's folder.
        folder =
            std::filesystem::temp_directory_path() / ("chain-trust-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder / "empty");
        // An empty directory hides the system's own certificates, which could otherwise make a
        // path trusted.
        setenv("SSL_CERT_DIR", (folder / "empty").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        std::filesystem::remove_all(folder);
    }
    // The store holds exactly these fixtures (PEM).
    void Trust(const std::vector<std::string>& names) {
        std::string bundle = (folder / "bundle.pem").string();
        // Opening truncates the bundle, so a second call replaces the earlier roots. The stream is
        // flushed when the function returns, before any evaluation.
        std::ofstream out(bundle);
        for (const std::string& n : names) {
            std::ifstream in(FixturePath(n + ".pem"));
            out << in.rdbuf();
        }
        setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    }
    std::filesystem::path folder;
};

}  // namespace

TEST_F(PathTrustTest, TrustedOnlyWithItsRootInTheStore) {
    toolkit::TrustReport report;
    Trust({"root-ca"});
    ASSERT_TRUE(
        toolkit::EvaluatePathTrust({Der("leaf.der"), Der("intermediate-ca.der")}, kNow, &report));
    EXPECT_EQ(report.trust, toolkit::PathTrust::kTrusted);
    // Two certificates went in; the third link is the root that was found in the store.
    ASSERT_EQ(report.links.size(), 3u);
    EXPECT_NE(report.links[0].subject.find("CN=Leaf User"), std::string::npos);
    EXPECT_FALSE(report.links[1].fromStore);
    EXPECT_TRUE(report.links[2].fromStore) << "the root came from the store";
    for (const auto& link : report.links) EXPECT_FALSE(link.expired || link.notYetValid);

    // The bundle keeps its path and only its content changes, so the new verdict relies on the
    // store being read afresh.
    Trust({"p256"});
    ASSERT_TRUE(toolkit::EvaluatePathTrust(
        {Der("leaf.der"), Der("intermediate-ca.der"), Der("root-ca.der")}, kNow, &report));
    EXPECT_EQ(report.trust, toolkit::PathTrust::kRootNotTrusted)
        << "a root on the token is not trusted for being there";
    ASSERT_TRUE(toolkit::EvaluatePathTrust({Der("leaf.der")}, kNow, &report));
    EXPECT_EQ(report.trust, toolkit::PathTrust::kRootNotTrusted) << "issuer missing";
}

TEST_F(PathTrustTest, ExpiredLinkAndBrokenSignatureAreTold) {
    toolkit::TrustReport report;
    Trust({"expired-ca"});
    ASSERT_TRUE(toolkit::EvaluatePathTrust({Der("issued-by-expired.der")}, kNow, &report));
    // Expiry does not lower the verdict: the root ended in 2002 and kNow is in 2030, yet the path
    // is trusted and the link alone carries the mark.
    EXPECT_EQ(report.trust, toolkit::PathTrust::kTrusted);
    ASSERT_EQ(report.links.size(), 2u);
    EXPECT_FALSE(report.links[0].expired);
    EXPECT_TRUE(report.links[1].expired);
    EXPECT_EQ(report.links[1].notAfter, 1009843200) << "1 January 2002";

    Trust({"root-ca"});
    Bytes bent = Der("leaf.der");
    // Flipping one bit leaves the DER lengths intact, so the certificate still parses and only its
    // signature fails.
    bent[bent.size() - 1] ^= 0x01;  // the last byte of the signature
    ASSERT_TRUE(toolkit::EvaluatePathTrust({bent, Der("intermediate-ca.der")}, kNow, &report));
    EXPECT_EQ(report.trust, toolkit::PathTrust::kSignatureBroken);

    Bytes notACertificate = {0x30, 0x03, 0x02, 0x01, 0x01};
    // Well-formed DER, a sequence holding the integer 1, but no certificate: the call itself fails
    // instead of giving a verdict.
    EXPECT_FALSE(toolkit::EvaluatePathTrust({notACertificate}, kNow, &report));
}
