// The system log, facility daemon, ident "cyclewright". A step at
// LOG_INFO; what an administrator should notice in a success (nothing used
// the path, processes that could not be inspected) at LOG_NOTICE; a
// refusal, or what made a restart fail, at LOG_WARNING; the failing result
// of a call at LOG_ERR.
#ifndef CYCLEWRIGHT_LINUX_RM_LOG_H
#define CYCLEWRIGHT_LINUX_RM_LOG_H

#include <string>

void LogInfo(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LogNotice(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Text in the locale's encoding, with controls, format characters (bidi,
// zero-width), backslashes and bytes that do not decode as \xHH for each
// byte: what a process chose stays on its line and shows as it is.
std::string EscapeForLog(const std::string &text);
// Before a forked copy closes descriptors; the next event opens it again.
void CloseLog();

#endif
