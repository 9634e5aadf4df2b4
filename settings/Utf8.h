#pragma once

#include <cstddef>
#include <string>

// Byte-level UTF-8 helpers shared by the settings-file readers.
namespace utf8 {

// Well-formed UTF-8 only: no overlong forms, no encoded surrogates, nothing above U+10FFFF, no cut sequence.
bool isValid(const char* data, size_t size);
// Appends a scalar value (not a surrogate, at most U+10FFFF) as UTF-8.
void append(std::string& out, char32_t scalar);
// The length of the line break starting at p (LF, VT, FF, CR, CR LF, U+0085, U+2028, U+2029), or 0.
size_t lineBreakLength(const char* p, const char* end);

} // namespace utf8
