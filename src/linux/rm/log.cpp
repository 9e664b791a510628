// Each session's story goes to the system log, never to standard output.
// Priorities let `journalctl -p warning` show why a call failed and
// nothing else.
#include "log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform.h"

static bool log_open = false;

// Paths and arguments are chosen by whoever started a process: a newline
// in one must not forge a line of its own, nor a byte read as a terminal
// control confuse whoever reads the log.
std::string
EscapeForLog(const std::string &text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char each : text) {
        auto byte = static_cast<unsigned char>(each);
        if (byte < 0x20 || byte == 0x7f || byte == '\\') {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            escaped += code;
        } else {
            escaped += each;
        }
    }
    return escaped;
}

static void
Log(int priority, const char *format, va_list arguments)
{
    if (!log_open) {
        openlog("cyclewright", LOG_PID, LOG_DAEMON);
        log_open = true;
    }
    char line[4096]; // longer is cut: a line of the log, not a file
    // Each caller has started the list. NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    std::vsnprintf(line, sizeof line, format, arguments);
    syslog(LOG_DAEMON | priority, "%s", EscapeForLog(line).c_str());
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
LogNotice(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    Log(LOG_NOTICE, format, arguments);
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
