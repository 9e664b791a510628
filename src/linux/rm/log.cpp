// Each session's story goes to the system log, never to standard output.
// Priorities let `journalctl -p warning` show why a call failed and
// nothing else.
#include <syslog.h>

#include <cstdarg>

#include "rm_layer.h"

static bool log_open = false;

static void
Log(int priority, const char *format, va_list arguments)
{
    if (!log_open) {
        openlog("cyclewright", LOG_PID, LOG_DAEMON);
        log_open = true;
    }
    vsyslog(LOG_DAEMON | priority, format, arguments);
}

void
LogInfo(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    Log(LOG_INFO, format, arguments);
    va_end(arguments);
}

void
LogWarning(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    Log(LOG_WARNING, format, arguments);
    va_end(arguments);
}

void
LogError(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    Log(LOG_ERR, format, arguments);
    va_end(arguments);
}

void
CloseLog()
{
    closelog();
    log_open = false;
}
