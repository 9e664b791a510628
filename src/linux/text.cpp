/*
 * Walks the input one character at a time using the C library's current locale. DecodeBytes turns
 * each byte it can't decode into an escape character, and EncodeWide recognises that range before
 * calling the locale, which is how the byte comes back.
 */
#include "text.h"

#include <climits>
#include <cwchar>

static const wchar_t escape_first = 0xDC80;
static const wchar_t escape_last = 0xDCFF;

static bool
IsEscape(wchar_t c)
{
    return c >= escape_first && c <= escape_last;
}

static wchar_t
EscapeByte(char byte)
{
    // Without the unsigned cast, a signed char holding 0xFF would be -1 and give 0xDBFF, outside
    // the escape range, instead of 0xDCFF.
    return static_cast<wchar_t>(0xDC00 + static_cast<unsigned char>(byte));
}

std::wstring
DecodeBytes(const char *bytes, size_t length)
{
    std::wstring text;
    std::mbstate_t state{};
    size_t at = 0;
    while (at < length) {
        wchar_t c = 0;
        size_t used = std::mbrtowc(&c, bytes + at, length - at, &state);
        // mbrtowc reports a NUL as length 0, so the step is set to 1 by hand or the loop would
        // never advance.
        if (used == 0) {
            text.push_back(L'\0');
            used = 1;
        } else if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2) ||
                   IsEscape(c)) {
            // An invalid or cut-off sequence keeps its first byte alone and
            // decoding starts afresh at the next one.
            text.push_back(EscapeByte(bytes[at]));
            state = std::mbstate_t{};
            used = 1;
        } else {
            text.push_back(c);
        }
        at += used;
    }
    return text;
}

std::string
EncodeWide(const wchar_t *text, size_t length)
{
    std::string bytes;
    std::mbstate_t state{};
    char buffer[MB_LEN_MAX];
    for (size_t i = 0; i < length; i++) {
        if (IsEscape(text[i])) {
            bytes.push_back(static_cast<char>(text[i] - 0xDC00));
            continue;
        }
        size_t used = std::wcrtomb(buffer, text[i], &state);
        if (used == static_cast<size_t>(-1)) {
            // A character the locale lacks is replaced by a question mark and can't be recovered.
            bytes.push_back('?');
            state = std::mbstate_t{};
        } else {
            bytes.append(buffer, used);
        }
    }
    return bytes;
}
