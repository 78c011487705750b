// The digest form of every hash comparison of the tools: SHA-256 of a
// file's whole content as 64 lowercase hexadecimal characters. Callers
// compare digest texts exactly, so an uppercase digest never matches.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace tovik::desktop {

// Streams the file through one 1 MiB buffer, allocated once per call,
// whatever its size (a built-in component package is about 70 MB). Other
// processes may read, write or delete the file meanwhile (Windows opens it
// with every sharing flag; POSIX shares anyway). A link is followed.
// Errors are the system's own error of the open or a read, without added
// context ("No such file or directory (os error 2)"); anything but a
// regular file fails after the open without being read or waited on ("Is a
// directory (os error 21)"; "not a regular file" for a FIFO, socket or
// device). A read interrupted by a signal is repeated, not reported.
// Blocking: run it on the blocking pool.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace tovik::desktop
