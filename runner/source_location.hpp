// Where a check stands in the source: std::source_location, or, for compilers whose
// standard library lacks it (the fuzzing build's clang), the same from the builtins.
#pragma once

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>

namespace runner {
using SourceLocation = std::source_location;
}  // namespace runner

#else

namespace runner {

class SourceLocation {
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            unsigned line = __builtin_LINE(),
                                            unsigned column = __builtin_COLUMN()) {
        SourceLocation where;
        where.file_ = file;
        where.line_ = line;
        where.column_ = column;
        return where;
    }
    constexpr const char* file_name() const { return file_; }
    constexpr unsigned line() const { return line_; }
    constexpr unsigned column() const { return column_; }

private:
    const char* file_ = "";
    unsigned line_ = 0;
    unsigned column_ = 0;
};

}  // namespace runner

#endif
