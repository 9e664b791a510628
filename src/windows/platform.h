// The Windows interface the tool calls, from the system's own headers, and
// the console printing that both platforms provide.
#ifndef CYCLEWRIGHT_WINDOWS_PLATFORM_H
#define CYCLEWRIGHT_WINDOWS_PLATFORM_H

#include <windows.h>
#include <objbase.h>
#include <restartmanager.h>

// Formatted wide-character printing to standard output, one call a line.
// On a console the text goes out as Unicode; redirected to a file or pipe it
// is UTF-8. Either way "\n" becomes "\r\n", as in the C runtime's text mode.
void ConsolePrint(const wchar_t *format, ...);

#endif
