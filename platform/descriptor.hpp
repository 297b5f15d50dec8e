// The C library's file descriptors, which the file calls use on every OS: how each OS opens,
// reads and closes one, beneath the reading that every OS shares.
#pragma once

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <system_error>

namespace platform::detail {

// The error errno names, in the generic category, as the file calls report their errors.
inline std::error_code errno_error() { return {errno, std::generic_category()}; }

// ---- per OS ----

// Opens the file for reading, so that no child process inherits it; -1, with errno set, when
// it cannot.
int open_for_reading(const std::filesystem::path& path);

// Reads at most `size` bytes into `into`: how many came, 0 at the end of the file, or -1 with
// errno set. An interrupted read is tried again.
std::ptrdiff_t read_descriptor(int descriptor, char* into, std::size_t size);

// Closes a descriptor that was only read from, where closing can lose nothing.
void close_descriptor(int descriptor);

}  // namespace platform::detail
