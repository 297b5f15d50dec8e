// Case descriptors for tests of the runner's parts that never run a body.
#pragma once

#include <optional>
#include <string_view>

#include "runner/case.hpp"

namespace selftest {

inline runner::CaseDescriptor named(std::string_view name, runner::CaseKind kind = runner::CaseKind::unknown) {
    runner::CaseDescriptor descriptor;
    descriptor.name = name;
    descriptor.kind = kind;
    return descriptor;
}

// The descriptor marked ignored, with or without a reason.
inline runner::CaseDescriptor ignored(runner::CaseDescriptor descriptor, std::optional<std::string_view> reason) {
    descriptor.ignored = true;
    descriptor.ignore_reason = reason;
    return descriptor;
}

}  // namespace selftest
