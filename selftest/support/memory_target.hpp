// An output target that keeps what a form writes, with colour shown as markers.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "runner/report/output.hpp"

namespace selftest {

class MemoryTarget final : public runner::report::OutputTarget {
public:
    std::error_code write(std::string_view text) override {
        text_ += text;
        return {};
    }
    std::error_code write_coloured(std::string_view word, runner::report::Colour colour) override {
        using runner::report::Colour;
        text_ += colour == Colour::red ? "<red>" : colour == Colour::green ? "<green>" : "<yellow>";
        text_ += word;
        text_ += "</>";
        return {};
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

}  // namespace selftest
