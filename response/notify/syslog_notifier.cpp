#include "response/notify/syslog_notifier.h"

#include <syslog.h>

#include <string>

#include "response/notify/notice_text.h"

void SyslogNotifier::notify(int32_t /*state*/, std::string_view reason) {
    const std::string message = "Isolation State Change: " + Agent::noticeText(reason);
    ::openlog("ombrel", LOG_PID, LOG_USER);
    // Handed over as data: a '%' in the reason is printed, not interpreted.
    ::syslog(LOG_NOTICE, "%s", message.c_str());
    ::closelog();
}
