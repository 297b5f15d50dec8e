// Case descriptors for the report forms' tests: only a name (and a kind) matter there.
#pragma once

#include <string_view>

#include "runner/case.hpp"

namespace selftest {

inline runner::CaseDescriptor named(std::string_view name, runner::CaseKind kind = runner::CaseKind::unknown) {
    runner::CaseDescriptor descriptor;
    descriptor.name = name;
    descriptor.kind = kind;
    return descriptor;
}

}  // namespace selftest
