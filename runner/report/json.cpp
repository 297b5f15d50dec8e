/*
 * Turns the events of a listing or a run into JSON, one object per line. Each event method fills a
 * JsonLine, which gathers the rendered members in one string, and hands it to write_line, which
 * has finish add the braces and newline and then sends the line out. JsonForm keeps no counts
 * between events, so the figures in the closing lines come from the tally passed in. The error of
 * that one write is what the event method returns.
 */
#include "runner/report/json.hpp"

#include <cassert>

#include "runner/text/escape.hpp"
#include "runner/text/numbers.hpp"
#include "runner/text/utf8.hpp"

namespace runner::report {

// Key and value go in exactly as given: the key must need no escaping, and the rendered value must
// already be valid JSON, with its own quotes if it is a string. The separator goes in front of
// each member but the first, so no trailing comma can arise.
JsonLine& JsonLine::member(std::string_view key, const std::string& rendered) {
    if (!members_.empty()) members_ += ", ";
    members_ += '"';
    members_ += key;
    members_ += "\": ";
    members_ += rendered;
    return *this;
}

JsonLine& JsonLine::str(std::string_view key, std::string_view value) {
    return member(key, text::json_string(value));
}

JsonLine& JsonLine::num(std::string_view key, std::uint64_t value) {
    return member(key, std::to_string(value));
}

JsonLine& JsonLine::flag(std::string_view key, bool value) {
    return member(key, value ? "true" : "false");
}

JsonLine& JsonLine::seconds(std::string_view key, std::chrono::nanoseconds value) {
    return member(key, text::seconds_shortest(value));
}

std::string JsonLine::finish() const { return "{ " + members_ + " }\n"; }

std::error_code JsonForm::write_line(const JsonLine& line) {
    const std::string text = line.finish();
    assert(!text.empty() && text.back() == '\n');
    return out_.write(text);
}

std::error_code JsonForm::discovery_start() {
    // The temporary JsonLine lives until the whole expression ends, so the reference returned by
    // the chained calls is still valid inside write_line.
    return write_line(JsonLine().str("type", "suite").str("event", "discovery"));
}

// A case without an ignore reason gets an empty ignore_message, so the key is present on each
// discovered line.
std::error_code JsonForm::case_discovered(const CaseDescriptor& descriptor,
                                          std::string_view type_word) {
    return write_line(JsonLine()
                          .str("type", type_word)
                          .str("event", "discovered")
                          .str("name", descriptor.name)
                          .flag("ignore", descriptor.ignored)
                          .str("ignore_message", descriptor.ignore_reason.value_or(""))
                          .str("source_path", descriptor.source_file)
                          .num("start_line", descriptor.start_line)
                          .num("start_col", descriptor.start_col)
                          .num("end_line", descriptor.end_line)
                          .num("end_col", descriptor.end_col));
}

// The ignored count stands beside the total and is not added to it: 3 tests, 1 benchmark and 2
// ignored give a total of 4.
std::error_code JsonForm::discovery_finish(const ListingTally& tally) {
    return write_line(JsonLine()
                          .str("type", "suite")
                          .str("event", "completed")
                          .num("tests", tally.tests)
                          .num("benchmarks", tally.benchmarks)
                          .num("total", tally.tests + tally.benchmarks)
                          .num("ignored", tally.ignored));
}

std::error_code JsonForm::run_start(std::uint64_t count, std::optional<std::uint64_t> seed) {
    JsonLine line;
    line.str("type", "suite").str("event", "started").num("test_count", count);
    if (seed) line.num("shuffle_seed", *seed);
    return write_line(line);
}

std::error_code JsonForm::case_start(const CaseDescriptor& descriptor) {
    return write_line(JsonLine().str("type", "test").str("event", "started").str("name", descriptor.name));
}

std::error_code JsonForm::slow_case(const CaseDescriptor& descriptor) {
    return write_line(JsonLine().str("type", "test").str("event", "timeout").str("name", descriptor.name));
}

std::error_code JsonForm::case_completed(const CompletedCase& completed, const RunTally& tally) {
    using Kind = CaseOutcome::Kind;
    const Kind kind = completed.outcome.kind;
    JsonLine line;
    line.str("type", "test").str("name", completed.descriptor->name);
    // Both failure kinds and an exceeded time limit map to failed; the reason member below tells
    // the time limit apart.
    line.str("event", kind == Kind::passed ? "ok" : kind == Kind::ignored ? "ignored" : "failed");
    if (completed.elapsed) line.seconds("exec_time", *completed.elapsed);
    // A passed case shows its output only when the tally asks for it; for other outcomes any
    // captured output is written.
    if (!completed.captured.empty() && (tally.show_output || kind != Kind::passed)) {
        line.str("stdout", text::decode_lossy(completed.captured));
    }
    // A message can quote a failure's bytes, which need not be UTF-8.
    if (kind == Kind::failed_with_message) {
        line.str("message", text::decode_lossy(completed.outcome.message));
    }
    if (kind == Kind::over_time_limit) line.str("reason", "time limit exceeded");
    // This shares the message key with the failure branch above, but a case has one kind, so the
    // key appears at most once.
    if (kind == Kind::ignored && completed.descriptor->ignore_reason) {
        line.str("message", *completed.descriptor->ignore_reason);
    }
    return write_line(line);
}

std::error_code JsonForm::run_finish(const RunTally& tally) {
    JsonLine line;
    line.str("type", "suite")
        .str("event", tally.succeeded() ? "ok" : "failed")
        .num("passed", tally.passed)
        .num("failed", tally.failed)
        .num("ignored", tally.ignored)
        .num("measured", tally.measured)
        .num("filtered_out", tally.filtered_out);
    if (tally.elapsed) line.seconds("exec_time", *tally.elapsed);
    return write_line(line);
}

}  // namespace runner::report
