// Each session's story goes to the system log, never to standard output.
// Priorities let `journalctl -p warning` show why a call failed and
// nothing else.
#include "log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>

#include "platform.h"

static bool log_open = false;

// Code points that steer a reader rather than show: C0 and C1 controls
// (terminal escapes, NEL), line and paragraph separators, and every format
// character of Unicode 15 (bidi embeddings, overrides, isolates and marks,
// zero-width and invisible characters, the byte order mark, soft hyphen,
// tags that hide text). glibc's wchar_t is UCS-4 in every locale.
static const struct {
    char32_t first, last;
} hidden[] = {
    {0x0000, 0x001f},   {0x007f, 0x009f},   {0x00ad, 0x00ad},   {0x0600, 0x0605},
    {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},
    {0x08e2, 0x08e2},   {0x180e, 0x180e},   {0x200b, 0x200f},   {0x2028, 0x202e},
    {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},
    {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},
    {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
};

// What the log may show as it came: a character of the locale, not one
// that steers the reader, not the backslash that starts our escapes, not a
// surrogate or beyond U+10FFFF (glibc decodes forms up to 0x7fffffff), and
// not a multibyte form that hides an ASCII byte (GBK, Big5), which a reader
// in another encoding would take for that byte.
static bool
ShowsAsItself(wchar_t wide, const char *bytes, size_t length)
{
    auto c = static_cast<char32_t>(wide);
    if (c == '\\' || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff)
        return false;
    for (const auto &range : hidden)
        if (c >= range.first && c <= range.last)
            return false;
    for (size_t i = 0; length > 1 && i < length; i++)
        if (static_cast<unsigned char>(bytes[i]) < 0x80)
            return false;
    return true;
}

// Paths, titles and a supervisor's words are chosen by someone else: a
// newline in them must not forge a line of its own, nor a terminal control
// or a bidi override change what whoever reads the log sees. Text is
// decoded by the locale's own mbrtowc, as the arguments are; whatever does
// not decode, or may not show, is each of its bytes as \xHH.
std::string
EscapeForLog(const std::string &text)
{
    std::string escaped;
    escaped.reserve(text.size());
    std::mbstate_t state{};
    size_t at = 0;
    while (at < text.size()) {
        wchar_t c = 0;
        size_t used = std::mbrtowc(&c, text.data() + at, text.size() - at, &state);
        bool decoded =
            used != 0 && used != static_cast<size_t>(-1) && used != static_cast<size_t>(-2);
        if (!decoded) {
            // A NUL, or a byte that starts no character here: alone, and
            // decoding starts afresh after it.
            used = 1;
            state = std::mbstate_t{};
        }
        if (decoded && ShowsAsItself(c, text.data() + at, used)) {
            escaped.append(text, at, used);
        } else {
            for (size_t i = at; i < at + used; i++) {
                char code[5];
                std::snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned char>(text[i]));
                escaped += code;
            }
        }
        at += used;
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
    // Longer is cut: a line of the log, not a file. A character cut in two
    // leaves bytes that do not decode, which show as \xHH.
    char line[4096];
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
