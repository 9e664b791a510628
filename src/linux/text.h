// Lossless conversion between the locale's bytes and wide text. A byte that
// the locale cannot decode becomes U+DC80..U+DCFF and encodes back to the
// same byte, so a path typed in any encoding reaches stat() and the console
// unchanged.
#ifndef CYCLEWRIGHT_LINUX_TEXT_H
#define CYCLEWRIGHT_LINUX_TEXT_H

#include <cstddef>
#include <string>

std::wstring DecodeBytes(const char *bytes, size_t length);
std::string EncodeWide(const wchar_t *text, size_t length);

#endif
