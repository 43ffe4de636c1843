// Desktop notifications for certificates with a private key that have expired or expire soon.
// The page's process reports each such certificate after a listing; one notification goes out
// per certificate and day, remembered in memory only.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>

class CertificateNotices {
  public:
    // The message the web process sends, with parameters (fingerprint, label, days left).
    static constexpr char kMessageName[] = "CertificateAttention";

    // Sends the notification unless this certificate was already named today. Answers whether
    // it was sent. `day` counts days since 1970 in local time.
    bool Report(GApplication* application, const std::string& fingerprint, const std::string& label,
                std::int64_t daysLeft, std::int64_t day);
    // The same for a message's parameters; false for parameters of another shape.
    bool ReportMessage(GApplication* application, GVariant* parameters);

    // Whether a notice for the certificate is still due on that day; it is then no longer.
    bool Claim(const std::string& fingerprint, std::int64_t day);
    // The notification's body for that many days left, as markup: the label's own markup
    // characters escaped, its control characters written as \xHH.
    static std::string BodyText(const std::string& label, std::int64_t daysLeft);
    static std::int64_t Today();

  private:
    std::set<std::pair<std::string, std::int64_t>> sent_;
};
