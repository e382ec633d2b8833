/*
 * Turns doubles into fixed-point text and back with std::to_chars and std::from_chars. The parser
 * handles blanks and the sign itself, gives the library the unsigned rest, and writes its output
 * only once a number has been read.
 */
#include "NumberText.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace kelvora {

std::string formatFixed(double value, int decimals, bool showSign)
{
    char buffer[512];
    char* out = buffer;
    if (showSign && !std::signbit(value) && !std::isnan(value))
        *out++ = '+';
    const auto result =
        std::to_chars(out, buffer + sizeof buffer, value, std::chars_format::fixed, decimals < 0 ? 0 : decimals);
    // The buffer holds a sign, the 309 integer digits of the largest double, the point and 201
    // decimals; text that needs more room gives an empty string.
    if (result.ec != std::errc())
        return std::string();
    return std::string(buffer, result.ptr);
}

const char* parseNumber(const char* text, double& value)
{
    if (text == nullptr)
        return text;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // from_chars takes no '+' and reads the '-' itself; the sign is applied here instead.
    if (*p == '+' || *p == '-')
        return text;
    const char* end = p;
    while (*end != '\0')
        ++end;
    double parsed = 0.0;
    const auto result = std::from_chars(p, end, parsed, std::chars_format::general);
    if (result.ptr == p)
        return text;
    if (result.ec == std::errc::result_out_of_range) {
        // Too small or too large for a double: strtod gives 0 or infinity.
        bool tiny = false;
        // 1e-400 has a '-' right after the 'e' and becomes 0; 1e400 has none and becomes infinity.
        for (const char* q = p; q < result.ptr; ++q)
            if (*q == 'e' || *q == 'E') {
                tiny = q + 1 < result.ptr && q[1] == '-';
                break;
            }
        parsed = tiny ? 0.0 : HUGE_VAL;
    }
    value = negative ? -parsed : parsed;
    return result.ptr;
}

} // namespace kelvora
