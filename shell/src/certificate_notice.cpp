/*
 * Turns a certificate's remaining days into a desktop notification, at most once per fingerprint
 * and day. ReportMessage unpacks the message and adds the day from Today; Report claims the pair
 * in sent_ before it builds anything, then takes the text from BodyText.
 */
#include "certificate_notice.h"

#include <glib/gi18n.h>
#include <libintl.h>

#include "main_menu.h"

bool CertificateNotices::Report(GApplication* application, const std::string& fingerprint,
                                const std::string& label, std::int64_t daysLeft, std::int64_t day) {
    // The application is tested first, so a call without one does not use up the day's claim.
    if (application == nullptr || !Claim(fingerprint, day)) return false;
    GNotification* notification =
        g_notification_new(dgettext(kTextDomain, "A certificate needs attention"));
    g_notification_set_body(notification, BodyText(label, daysLeft).c_str());
    g_notification_set_priority(
        notification, daysLeft < 0 ? G_NOTIFICATION_PRIORITY_HIGH : G_NOTIFICATION_PRIORITY_NORMAL);
    // One id per certificate: a later notice for it replaces the earlier one.
    const std::string id = "certificate-" + fingerprint;
    g_application_send_notification(application, id.c_str(), notification);
    g_object_unref(notification);
    return true;
}

bool CertificateNotices::Claim(const std::string& fingerprint, std::int64_t day) {
    // insert answers false in second when the pair is already there. The same fingerprint on
    // another day is a new pair.
    return !fingerprint.empty() && sent_.insert({fingerprint, day}).second;
}

bool CertificateNotices::ReportMessage(GApplication* application, GVariant* parameters) {
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssx)")))
        return false;
    const char* fingerprint = nullptr;
    const char* label = nullptr;
    gint64 days = 0;
    // The & formats borrow the strings from parameters: they must not be freed and are valid only
    // as long as it lives.
    g_variant_get(parameters, "(&s&sx)", &fingerprint, &label, &days);
    return Report(application, fingerprint, label, days, Today());
}

std::string CertificateNotices::BodyText(const std::string& rawLabel, std::int64_t daysLeft) {
    // Notification servers read the body as markup: the name is text, its control
    // characters shown as escapes rather than acted on.
    std::string visible;
    // g_utf8_next_char needs valid UTF-8, so broken bytes are replaced before the loop. A line
    // feed then becomes \x0A, and the markup step afterwards turns < into &lt;.
    gchar* valid = g_utf8_make_valid(rawLabel.data(), static_cast<gssize>(rawLabel.size()));
    for (const gchar* at = valid; *at != '\0'; at = g_utf8_next_char(at)) {
        const gunichar c = g_utf8_get_char(at);
        if (g_unichar_iscntrl(c)) {
            gchar* escape = g_strdup_printf("\\x%02X", c);
            visible += escape;
            g_free(escape);
        } else {
            visible.append(at, g_utf8_next_char(at) - at);
        }
    }
    g_free(valid);
    gchar* escaped = g_markup_escape_text(visible.c_str(), -1);
    const std::string label = escaped;
    g_free(escaped);
    gchar* text = nullptr;
    if (daysLeft < 0) {
        text = g_strdup_printf(dgettext(kTextDomain, "“%s” has expired."), label.c_str());
    } else if (daysLeft == 0) {
        text = g_strdup_printf(dgettext(kTextDomain, "“%s” expires today."), label.c_str());
    } else {
        const unsigned long n = static_cast<unsigned long>(daysLeft);
        text = g_strdup_printf(
            dngettext(kTextDomain, "“%s” expires in %lu day.", "“%s” expires in %lu days.", n),
            label.c_str(), n);
    }
    std::string result(text);
    g_free(text);
    return result;
}

std::int64_t CertificateNotices::Today() {
    GDateTime* now = g_date_time_new_now_local();
    // The offset is in microseconds. At UTC+2, 84600 (23:30 UTC) becomes 91800, which is day 1
    // instead of 0.
    const std::int64_t local =
        g_date_time_to_unix(now) + g_date_time_get_utc_offset(now) / G_USEC_PER_SEC;
    g_date_time_unref(now);
    // Integer division rounds toward zero, so negative times are rounded down by hand: -1 gives
    // day -1, not 0.
    return local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
}
