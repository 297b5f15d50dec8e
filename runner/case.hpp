// The case descriptor and the registry the runner receives from a suite.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/path.hpp"

namespace runner {

enum class CaseKind { unit, integration, documentation_example, unknown };

// How a raised failure is judged.
struct ShouldFail {
    enum class Mode { must_pass, must_fail, must_fail_with };
    Mode mode = Mode::must_pass;
    std::string_view expected;  // the text the failure message must contain (must_fail_with)
};

// What a case body returns: nothing on success, or a failure text; the verdict on the
// whole case is its CaseRun.
using BodyResult = std::optional<std::string>;
using CaseBody = BodyResult (*)();

// One case, fixed at build time.
struct CaseDescriptor {
    std::string_view name;
    bool ignored = false;
    std::optional<std::string_view> ignore_reason;
    std::string_view source_file;
    std::uint32_t start_line = 0;
    std::uint32_t start_col = 0;
    std::uint32_t end_line = 0;
    std::uint32_t end_col = 0;
    ShouldFail should_fail;
    CaseKind kind = CaseKind::unknown;
    CaseBody body = nullptr;
};

// The suite's static table, in ascending byte order of name.
using Registry = std::span<const CaseDescriptor* const>;

// Pointers to each of the cases, in their order: a registry for a static table.
template <std::size_t N>
constexpr std::array<const CaseDescriptor*, N> registry_of(const CaseDescriptor (&cases)[N]) {
    std::array<const CaseDescriptor*, N> pointers{};
    for (std::size_t i = 0; i < N; ++i) pointers[i] = &cases[i];
    return pointers;
}

// Tells whether the names stand in strictly ascending byte order.
template <std::size_t N>
constexpr bool names_ascend(const CaseDescriptor (&cases)[N]) {
    for (std::size_t i = 1; i < N; ++i) {
        if (!(cases[i - 1].name < cases[i].name)) return false;
    }
    return true;
}

// A source path as the build recorded it, relative to the project root, written with
// the OS's own separator; usable in the static registry.
class SourcePath {
public:
    consteval explicit SourcePath(const char* compiled) {
        for (; compiled[size_] != '\0'; ++size_) {
            const char c = compiled[size_];
            text_[size_] = platform::native_separator(c);
        }
    }
    constexpr std::string_view view() const { return {text_, size_}; }

private:
    char text_[256] = {};
    std::size_t size_ = 0;
};

// The thunk for a case function that passes by returning and fails by raising.
template <void (*Function)()>
BodyResult case_thunk() {
    Function();
    return std::nullopt;
}

}  // namespace runner
