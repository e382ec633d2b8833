#pragma once

#include <stdexcept>
#include <string>

namespace kelvora {

// A refusal or failure of an offline job. what() is the Spanish message shown to the user
// unchanged, so it is built only from the system's fixed texts.
class OfflineError : public std::runtime_error
{
public:
    explicit OfflineError(const std::string& message) : std::runtime_error(message) {}
    explicit OfflineError(const char* message) : std::runtime_error(message) {}
};

} // namespace kelvora
