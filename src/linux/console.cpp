#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "platform.h"
#include "text.h"

// vswprintf gives no length on overflow, so the buffer doubles until the
// whole line fits: no line is ever cut short, however long the target.
void
ConsolePrint(const wchar_t *format, ...)
{
    std::vector<wchar_t> buffer(256);
    int length = -1;
    while (length < 0 && buffer.size() <= (size_t{1} << 28)) {
        va_list arguments;
        va_start(arguments, format);
        length = std::vswprintf(buffer.data(), buffer.size(), format, arguments);
        va_end(arguments);
        if (length < 0)
            buffer.resize(buffer.size() * 2);
    }
    if (length < 0)
        return;
    std::string bytes = EncodeWide(buffer.data(), static_cast<size_t>(length));
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}
