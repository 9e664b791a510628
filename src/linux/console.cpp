#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "platform.h"
#include "text.h"

// vswprintf gives no length on overflow, so the buffer doubles until the
// whole line fits: no line is ever cut short. The bound is far above what
// the kernel lets a command line hold.
void
ConsolePrint(const wchar_t *format, ...)
{
    const size_t most = size_t{1} << 24;
    std::vector<wchar_t> buffer(256);
    int length = -1;
    va_list arguments;
    va_start(arguments, format);
    while (length < 0 && buffer.size() <= most) {
        va_list attempt;
        va_copy(attempt, arguments);
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_copy is not modelled
        length = std::vswprintf(buffer.data(), buffer.size(), format, attempt);
        va_end(attempt);
        if (length < 0)
            buffer.resize(buffer.size() * 2);
    }
    va_end(arguments);
    if (length < 0)
        return;
    std::string bytes = EncodeWide(buffer.data(), static_cast<size_t>(length));
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}
