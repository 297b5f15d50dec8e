// Where a report goes: written and flushed piece by piece.
#pragma once

#include <string_view>
#include <system_error>

namespace runner::report {

enum class Colour { red, green, yellow };

class OutputTarget {
public:
    virtual ~OutputTarget() = default;
    // Writes the whole text and flushes it.
    virtual std::error_code write(std::string_view text) = 0;
    // Writes the word in the colour when this target can show colour, else plainly.
    virtual std::error_code write_coloured(std::string_view word, Colour colour) = 0;
};

// Writes pieces in order until one fails; later pieces are skipped and the first
// error is kept, so a form can write a sequence and report once.
class WriteChain {
public:
    explicit WriteChain(OutputTarget& out) : out_(out) {}
    WriteChain& write(std::string_view text) {
        if (!error_) error_ = out_.write(text);
        return *this;
    }
    WriteChain& coloured(std::string_view word, Colour colour) {
        if (!error_) error_ = out_.write_coloured(word, colour);
        return *this;
    }
    const std::error_code& error() const { return error_; }

private:
    OutputTarget& out_;
    std::error_code error_;
};

// Another target without its colour: coloured words are written plainly.
class PlainTarget final : public OutputTarget {
public:
    explicit PlainTarget(OutputTarget& out) : out_(out) {}
    std::error_code write(std::string_view text) override { return out_.write(text); }
    std::error_code write_coloured(std::string_view word, Colour) override { return out_.write(word); }

private:
    OutputTarget& out_;
};

// The process's standard output; colour only when asked for and it is a terminal.
class StdoutTarget final : public OutputTarget {
public:
    explicit StdoutTarget(bool colour) : colour_(colour) {}
    std::error_code write(std::string_view text) override;
    std::error_code write_coloured(std::string_view word, Colour colour) override;

private:
    bool colour_;
};

}  // namespace runner::report
