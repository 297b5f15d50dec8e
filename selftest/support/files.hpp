// Reading and writing whole files, and listing a directory, for tests that set up or inspect
// what is on disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace selftest {

// Every byte of the file; throws std::system_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Makes the file hold exactly these bytes, replacing what it held; throws std::system_error
// when it cannot be written.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The names of the entries directly inside, sorted; none when the directory does not exist.
std::vector<std::string> names_in(const std::filesystem::path& directory);

// Every entry below the top, in name order and without following links: a file as
// "path=bytes", a directory as "path/", anything else as "path@"; '/' between the names.
std::vector<std::string> tree_listing(const std::filesystem::path& root);

}  // namespace selftest
