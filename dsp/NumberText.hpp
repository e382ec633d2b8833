#pragma once
// Numbers in texts that people, hosts or the editor read back: always "." as the decimal point,
// whatever locale the host process has set (hosts built on Qt call setlocale(LC_ALL, "")).
#include <string>

namespace kelvora {

// printf's "%.Nf", or "%+.Nf" with showSign, without looking at the C locale.
std::string formatFixed(double value, int decimals, bool showSign = false);

// Reads a number at the start of `text` as strtod does in the "C" locale: leading blanks and a
// sign are allowed, then a decimal number with "." as the point (or inf/nan). Returns where the
// number ended, or `text` itself when none was read (then `value` is untouched).
const char* parseNumber(const char* text, double& value);

} // namespace kelvora
