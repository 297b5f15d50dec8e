#include "runner/report/output.hpp"

#include "platform/platform.hpp"

namespace runner::report {

std::error_code StdoutTarget::write(std::string_view text) { return platform::write_stdout(text); }

std::error_code StdoutTarget::write_coloured(std::string_view word, Colour) {
    return platform::write_stdout(word);
}

}  // namespace runner::report
