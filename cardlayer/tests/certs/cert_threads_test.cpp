// The page's two threads meet in the certificate state: listings, exports and
// imports on the operation thread, details and import preparation on the
// renderer thread. Run under ThreadSanitizer in CI.
#include <atomic>
#include <thread>

#include "cert_test_support.h"

using namespace certtest;

namespace {
class Threads : public TavrinTest {};
}  // namespace

TEST_F(Threads, OperationAndRendererThreadsShareTheCertificateState) {
    add({"--cert", fixture("rsa2048.pem"), "--key", fixture("rsa2048.key")});
    add({"--cert", fixture("leaf.der")});
    load();
    login();
    std::vector<std::string> ids;
    for (const CertificateRecord& r : listAll(slot)) ids.push_back(r.CertificateID);
    ASSERT_EQ(ids.size(), 2u);
    const Bytes p12 = readFile(fixture("rsa2048.p12"));
    const std::string target = dir.file("exported.cer");

    std::atomic<bool> done{false};
    std::vector<CK_RV> imports;
    std::thread operations([&] {
        for (int i = 0; i < 15; ++i) {
            EXPECT_EQ(listAll(slot).size(), 2u);
            EXPECT_EQ(zemlor_ExportCertificate(slot, ids[i % 2], target), CKR_OK);
            imports.push_back(zemlor_ImportCert(slot, kPassword, 0, false));
        }
        done = true;
    });
    int details = 0;
    while (!done) {
        CertificateRecord record = preparedRecord();
        zemlor_GetCertificateDetails(slot, ids[details % 2], &record);
        std::string seen = record.CertificateID;
        EXPECT_TRUE(seen.empty() || seen == ids[details % 2]) << seen;
        EXPECT_EQ(zemlor_InitImportCert(p12, kPassword, nullptr), CKR_OK);
        zemlor_FinalImportCert();
        ++details;
    }
    operations.join();

    // The file's certificate and key are on the token: nothing is written unasked.
    for (CK_RV rv : imports)
        EXPECT_TRUE(rv == CKR_VENDOR_IMPORT_PRESENT || rv == CKR_DATA_INVALID) << rv;
    EXPECT_GT(details, 0);
    EXPECT_EQ(tokenObjects(slot).size(), 4u);
}
