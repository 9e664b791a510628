#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform.h"

// The whole line, however long: the runtime says how long it will be first.
static wchar_t *
FormatLine(const wchar_t *format, va_list arguments, int *length)
{
    va_list counting;
    va_copy(counting, arguments);
    *length = _vscwprintf(format, counting);
    va_end(counting);
    if (*length < 0)
        return nullptr;
    size_t room = static_cast<size_t>(*length) + 1;
    wchar_t *text = static_cast<wchar_t *>(malloc(room * sizeof(wchar_t)));
    if (text != nullptr)
        _vsnwprintf(text, room, format, arguments);
    return text;
}

// WriteConsoleW takes no text mode, so its line ends are made here.
static void
WriteToConsole(HANDLE console, const wchar_t *text, int length)
{
    for (int start = 0, i = 0; i <= length; i++) {
        if (i < length && text[i] != L'\n')
            continue;
        DWORD written = 0;
        WriteConsoleW(console, text + start, static_cast<DWORD>(i - start), &written, nullptr);
        if (i < length)
            WriteConsoleW(console, L"\r\n", 2, &written, nullptr);
        start = i + 1;
    }
}

// Characters UTF-8 cannot carry (a lone surrogate) become U+FFFD rather than
// ending the line. stdout's text mode makes the line ends.
static void
WriteUtf8(const wchar_t *text, int length)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return;
    char *bytes = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (bytes == nullptr)
        return;
    WideCharToMultiByte(CP_UTF8, 0, text, length, bytes, size, nullptr, nullptr);
    fwrite(bytes, 1, static_cast<size_t>(size), stdout);
    fflush(stdout);
    free(bytes);
}

void
ConsolePrint(const wchar_t *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int length = 0;
    wchar_t *text = FormatLine(format, arguments, &length);
    va_end(arguments);
    if (text == nullptr)
        return;
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (output != INVALID_HANDLE_VALUE && output != nullptr && GetConsoleMode(output, &mode))
        WriteToConsole(output, text, length);
    else if (length > 0)
        WriteUtf8(text, length);
    free(text);
}
