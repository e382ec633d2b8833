#pragma once
// Puts this process in a Spanish locale, whose decimal point is a comma, as hosts built on Qt do
// with setlocale(LC_ALL, ""). When the system has no compiled es_ES locale, it is compiled into
// the build tree with localedef (from the Debian `locales` sources) and found through LOCPATH.
// Returns false when no such locale could be set; the caller then fails.
#include <clocale>
#include <cstdlib>
#include <string>

namespace kelvora_test {

inline bool useDecimalCommaLocale()
{
    if (std::setlocale(LC_ALL, "es_ES.UTF-8") == nullptr) {
        const std::string dir = KELVORA_TEST_LOCALE_DIR;
        const std::string command = "mkdir -p '" + dir + "' && localedef -i es_ES -f UTF-8 '" + dir
                                    + "/es_ES.UTF-8' >/dev/null 2>&1";
        // localedef may warn and still write the locale, so only the result is judged.
        (void)std::system(command.c_str());
        ::setenv("LOCPATH", dir.c_str(), 1);
        if (std::setlocale(LC_ALL, "es_ES.UTF-8") == nullptr)
            return false;
    }
    const std::lconv* conventions = std::localeconv();
    return conventions != nullptr && conventions->decimal_point[0] == ',';
}

// Back to the "C" locale a program starts in.
inline void useClassicLocale()
{
    std::setlocale(LC_ALL, "C");
}

} // namespace kelvora_test
