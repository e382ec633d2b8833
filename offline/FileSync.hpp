#pragma once
// Getting written files onto the disk before the next step relies on them. A rename is only as
// safe as the data it points to: without these, a power cut shortly after a save could leave
// a destination that is empty or holds neither the old nor the new contents.
#include <string>

namespace kelvora {

// Flushes an open file's data and size to the disk. False when the system reports an error.
bool syncFile(int fd) noexcept;

// The same for the file at `path`.
bool syncFile(const std::string& path) noexcept;

// The folder holding `path` ("." for a bare name): flushes its entries, so that renames and new
// names in it survive a power cut.
bool syncFolderOf(const std::string& path) noexcept;

// The folder holding `path`: its text up to the last '/', "/" for a file at the root, "." for a
// bare name.
std::string folderOf(const std::string& path);

// The message for a write that failed with the system error `error` (an errno value): the
// message itself, followed by " El disco esta lleno." when that was the cause.
std::string writeFailure(const char* message, int error);

} // namespace kelvora
