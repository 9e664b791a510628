// Each session's story goes to the system log, never to standard output.
#include <syslog.h>

#include <cstdarg>

#include "rm_layer.h"

static bool log_open = false;

void
LogEvent(const char *format, ...)
{
    if (!log_open) {
        openlog("cyclewright", LOG_PID, LOG_DAEMON);
        log_open = true;
    }
    va_list arguments;
    va_start(arguments, format);
    vsyslog(LOG_DAEMON | LOG_NOTICE, format, arguments);
    va_end(arguments);
}

void
CloseLog()
{
    closelog();
    log_open = false;
}
