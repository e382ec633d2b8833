// libFuzzer target for the texts the editor reads from the DSP object: the info text it parses
// on every idle tick and the report it wraps for the overlay. Neither may misbehave on any
// bytes (the sanitizers catch undefined behaviour), and each keeps the promises it makes.

#include "EditorText.hpp"

#include <cstdint>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    // The parse stops at the first NUL, as the editor's C-string reads do.
    const kelvora::InfoItems items = kelvora::parseInfo(text);
    check(items.itemCount >= 0 && items.itemCount <= 9);
    check(items.hasMessage == (items.itemCount == 9));
    check(items.message.find('\n') == std::string::npos);
    check(items.message.size() <= size);

    std::size_t bytes = 0;
    for (const std::string& line : kelvora::wrapReport(text)) {
        check(line.size() < kelvora::kReportBreakWindow);
        check(line.find('\n') == std::string::npos);
        bytes += line.size();
    }
    check(bytes <= size);

    const std::string shown = kelvora::ellipsize(text, 42, 39);
    check(shown.size() <= (size <= 42 ? size : 42));
    return 0;
}
