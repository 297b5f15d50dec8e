#include "support/normalised_report.hpp"

#include <cstddef>

#include "support/report_text.hpp"

namespace selftest {
namespace {

// Takes "D.D" from the front of rest, at least one digit on each side of the point.
bool take_decimal(std::string_view& rest) {
    return take_number(rest) && take(rest, ".") && take_number(rest);
}

// Copies the failure head that starts the line, with its thread id and, in the suite's
// source, its check position as placeholders, and leaves the rest of the line in rest.
// Returns false, having copied nothing, when the line starts with no head.
bool normalise_head(std::string_view& rest, std::string& out) {
    constexpr std::string_view START = "thread '";
    constexpr std::string_view AT = ") panicked at ";
    std::string_view head = rest;
    if (!take(head, START)) return false;
    const std::size_t name_end = head.find("' (");
    if (name_end == std::string_view::npos) return false;
    const std::string_view name = head.substr(0, name_end);
    head.remove_prefix(name_end + 3);
    if (!take_number(head) || !take(head, AT)) return false;
    out += START;
    out += name;
    out += "' (ID";
    out += AT;
    std::string_view position = head;
    if (take(position, SUITE_SOURCE) && take(position, ":") && take_number(position) &&
        take(position, ":") && take_number(position) && position == ":") {
        out += SUITE_SOURCE;
        out += ":L:C:";
        head = position.substr(1);
    }
    rest = head;
    return true;
}

// Copies one line, each time in it made a placeholder.
void normalise_times(std::string_view line, std::string& out) {
    constexpr std::string_view FINISHED = "finished in ";
    constexpr std::string_view CASE_TIME = " <";
    constexpr std::string_view EXEC_TIME = "\"exec_time\": ";
    while (!line.empty()) {
        std::string_view rest = line;
        if (take(rest, FINISHED) && take_decimal(rest) && take(rest, "s")) {
            out += FINISHED;
            out += "Ns";
            line = rest;
        } else if (rest = line; take(rest, CASE_TIME) && take_decimal(rest) && take(rest, "s>")) {
            out += " <T>";
            line = rest;
        } else if (rest = line; take(rest, EXEC_TIME) && take_number(rest)) {
            std::string_view fraction = rest;
            if (take(fraction, ".") && take_number(fraction)) rest = fraction;
            out += EXEC_TIME;
            out += "N";
            line = rest;
        } else {
            out += line.front();
            line.remove_prefix(1);
        }
    }
}

}  // namespace

bool take(std::string_view& rest, std::string_view piece) {
    if (!rest.starts_with(piece)) return false;
    rest.remove_prefix(piece.size());
    return true;
}

bool take_number(std::string_view& rest) {
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    rest.remove_prefix(digits);
    return digits != 0;
}

std::string normalised_report(std::string_view report) {
    std::string out;
    while (!report.empty()) {
        const std::size_t end = report.find('\n');
        std::string_view line = report.substr(0, end);
        report.remove_prefix(end == std::string_view::npos ? report.size() : end + 1);
        normalise_head(line, out);
        normalise_times(line, out);
        if (end != std::string_view::npos) out += '\n';
    }
    return out;
}

}  // namespace selftest
