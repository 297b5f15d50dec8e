/*
 * Disk helpers for tests. Reading and writing turn a failure into std::system_error naming the
 * path, and both listings sort what they find so that tests can compare whole vectors.
 */
#include "support/files.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "platform/files.hpp"
#include "platform/path.hpp"

namespace selftest {

std::string read_file(const std::filesystem::path& path) {
    std::string bytes;
    if (const std::error_code error = platform::read_file(path, bytes)) {
        throw std::system_error(error, "reading " + platform::utf8_of(path));
    }
    return bytes;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a write that fails only at this point is also
    // caught by the check below.
    out.close();
    if (!out)
        throw std::system_error(std::make_error_code(std::errc::io_error),
                                "writing " + platform::utf8_of(path));
}

std::vector<std::string> names_in(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code overloads a missing directory ends the loop at once and gives an empty
    // list, not an exception.
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(platform::utf8_of(it->path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> tree_listing(const std::filesystem::path& root) {
    std::vector<std::string> found;
    for (std::filesystem::recursive_directory_iterator it(root), end; it != end; ++it) {
        std::string name = platform::utf8_of(it->path().lexically_relative(root));
        // One expected listing then fits each OS: sub\a.txt holding hi becomes "sub/a.txt=hi".
        std::replace(name.begin(), name.end(), '\\', '/');
        // Looks at the link itself, so a link to a file is listed with "@" and its target is not
        // read.
        const std::filesystem::file_status status = it->symlink_status();
        if (std::filesystem::is_regular_file(status)) {
            found.push_back(name + "=" + read_file(it->path()));
        } else if (std::filesystem::is_directory(status)) {
            found.push_back(name + "/");
        } else {
            found.push_back(name + "@");
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace selftest
