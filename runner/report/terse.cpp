/*
 * Writes the compact console report: one character for a passed or ignored case and a full line
 * for a failure. results_written_ counts results over the whole run, while column_ counts those on
 * the open row and returns to zero when progress_line closes it. run_start must come first, since
 * it stores the total that the progress counts show.
 */
#include "runner/report/terse.hpp"

#include <string>

#include "runner/report/pretty.hpp"

namespace runner::report {
namespace {

// A progress count closes the line after this many results.
constexpr std::uint64_t LINE_RESULTS = 87;

}  // namespace

std::error_code TerseForm::case_discovered(const CaseDescriptor& descriptor,
                                           std::string_view type_word) {
    return write_discovered(out_, descriptor, type_word);
}

std::error_code TerseForm::run_start(std::uint64_t count, std::optional<std::uint64_t> seed) {
    total_ = count;
    return write_run_start(out_, count, seed);
}

std::error_code TerseForm::slow_case(const CaseDescriptor& descriptor) {
    return write_slow_case(out_, descriptor);
}

std::error_code TerseForm::progress_line() {
    column_ = 0;
    return out_.write(" " + std::to_string(results_written_) + "/" + std::to_string(total_) + "\n");
}

std::error_code TerseForm::short_result(std::string_view character, Colour colour) {
    if (auto error = out_.write_coloured(character, colour)) return error;
    ++results_written_;
    ++column_;
    // The 87th result closes the row and resets column_, so the next row starts from zero. In a
    // run of 200 the first full row ends with " 87/200".
    return column_ % (LINE_RESULTS + 1) == LINE_RESULTS ? progress_line() : std::error_code{};
}

std::error_code TerseForm::case_completed(const CompletedCase& completed, const RunTally&) {
    switch (completed.outcome.kind) {
    case CaseOutcome::Kind::passed: return short_result(".", Colour::green);
    case CaseOutcome::Kind::ignored: return short_result("i", Colour::yellow);
    case CaseOutcome::Kind::failed:
    case CaseOutcome::Kind::failed_with_message:
    case CaseOutcome::Kind::over_time_limit: break;
    }
    // A failure stands on a line of its own.
    if (column_ != 0) {
        if (auto error = progress_line()) return error;
    }
    ++results_written_;
    return WriteChain(out_)
        .write(std::string(completed.descriptor->name) + " --- ")
        .coloured("FAILED", Colour::red)
        .write("\n")
        .error();
}

std::error_code TerseForm::run_finish(const RunTally& tally) {
    if (tally.show_output) {
        if (auto error = write_results_block(out_, "successes", tally.successes)) return error;
    }
    // Over-time cases are not listed in this form, but the header still shows.
    if (!tally.succeeded()) {
        if (auto error = write_results_block(out_, "failures", tally.failures)) return error;
    }
    if (auto error = write_summary(out_, tally)) return error;
    // The character i carries no reason, so a run of a single ignored case prints its reason after
    // the summary.
    if (tally.total == 1 && tally.ignores.size() == 1) {
        const CaseDescriptor& only = *tally.ignores.front().descriptor;
        if (only.ignore_reason) {
            return out_.write("test: " + std::string(only.name) + ", ignore_message: " +
                              std::string(*only.ignore_reason) + "\n\n");
        }
    }
    return {};
}

}  // namespace runner::report
