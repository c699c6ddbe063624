#pragma once
// Small file-system queries and the directory creation shared by settings, logger and uploads.

#include <cstddef>
#include <string>

namespace tarnvale {

// Creates the directory and every missing parent (like "mkdir -p"). True when it exists afterwards.
bool CreateDirectories(const std::string& path);
// Symbolic links are followed by both tests.
bool DirectoryExists(const std::string& path);
bool ExistsAndIsNotDirectory(const std::string& path);
// Everything up to and including the last "/" (empty when there is none).
std::string DirectoryPart(const std::string& path);
// The system's text for an error number, independent of the locale.
std::string SystemErrorText(int error);
// Appends the rest of what the descriptor holds to bytes. More than maxBytes in all fails with
// EFBIG: sizes of devices and pipes say nothing, so the bound is kept while reading. errorNumber
// explains a failure.
bool ReadAtMost(int fd, std::size_t maxBytes, std::string& bytes, int& errorNumber);

} // namespace tarnvale
