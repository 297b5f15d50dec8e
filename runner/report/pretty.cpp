/*
 * Writes the console report with one line per case, plus the blocks and summary that other console
 * forms can share as free functions. During the run, case_start or case_completed writes the head
 * of a line, depending on the number of workers, and case_completed adds outcome, time and
 * newline. At the end, run_finish prints the kept outputs and names from the tally, then the
 * summary. A failed write ends the method at hand and its error is returned.
 */
#include "runner/report/pretty.hpp"

#include <algorithm>
#include <string>

#include "runner/text/numbers.hpp"
#include "runner/text/utf8.hpp"

namespace runner::report {

std::error_code write_discovered(OutputTarget& out, const CaseDescriptor& descriptor,
                                 std::string_view type_word) {
    std::string line(descriptor.name);
    line += ": ";
    line += type_word;
    line += '\n';
    return out.write(line);
}

std::error_code PrettyForm::case_discovered(const CaseDescriptor& descriptor,
                                            std::string_view type_word) {
    return write_discovered(out_, descriptor, type_word);
}

std::error_code PrettyForm::discovery_finish(const ListingTally& tally) {
    std::string text;
    // The blank line sets the counts apart from the listed cases, so it is left out when nothing
    // was listed.
    if (tally.tests != 0 || tally.benchmarks != 0) text += '\n';
    text += text::count_phrase(tally.tests, "test") + ", " +
            text::count_phrase(tally.benchmarks, "benchmark") + "\n";
    return out_.write(text);
}

std::error_code write_run_start(OutputTarget& out, std::uint64_t count,
                                std::optional<std::uint64_t> seed) {
    std::string line = "\nrunning " + std::to_string(count) + " ";
    line += text::test_noun(count);
    if (seed) line += " (shuffle seed: " + std::to_string(*seed) + ")";
    line += '\n';
    return out.write(line);
}

std::error_code write_slow_case(OutputTarget& out, const CaseDescriptor& descriptor) {
    std::string line = "test ";
    line += descriptor.name;
    line += " has been running for over 60 seconds\n";
    return out.write(line);
}

std::error_code PrettyForm::run_start(std::uint64_t count, std::optional<std::uint64_t> seed) {
    return write_run_start(out_, count, seed);
}

std::string case_head(const CaseDescriptor& descriptor) {
    // An ignored case does not run its body, so its head leaves out the should-panic note even if
    // it is expected to fail.
    const bool should_panic = !descriptor.ignored &&
                              descriptor.should_fail.mode != ShouldFail::Mode::must_pass;
    std::string head = "test ";
    head += descriptor.name;
    head += should_panic ? " - should panic ... " : " ... ";
    return head;
}

std::error_code PrettyForm::write_head(const CaseDescriptor& descriptor) {
    return out_.write(case_head(descriptor));
}

std::error_code PrettyForm::write_time(const CompletedCase& completed) {
    // Nothing to print is a success: the empty error code lets case_completed go on and end the
    // line.
    if (!time_options_ || !completed.elapsed) return {};
    const std::string text = " <" + text::seconds_fixed(*completed.elapsed, 3) + "s>";
    const TimeThresholds limits = time_options_->for_kind(completed.descriptor->kind);
    // The critical limit is tested first, so red wins when both limits are reached. Reaching a
    // limit counts: with a warning at 1 s and critical at 2 s, 1.5 s is yellow and exactly 2 s is
    // red.
    if (*completed.elapsed >= limits.critical) return out_.write_coloured(text, Colour::red);
    if (*completed.elapsed >= limits.warn) return out_.write_coloured(text, Colour::yellow);
    return out_.write(text);
}

std::error_code PrettyForm::case_start(const CaseDescriptor& descriptor) {
    // With one worker the outcome follows on the same line when the case ends.
    return several_workers_ ? std::error_code{} : write_head(descriptor);
}

std::error_code PrettyForm::slow_case(const CaseDescriptor& descriptor) {
    return write_slow_case(out_, descriptor);
}

std::error_code PrettyForm::case_completed(const CompletedCase& completed, const RunTally&) {
    // With several workers other cases may finish between this one's start and end, so the head is
    // held back until now and directly precedes its outcome.
    if (several_workers_) {
        if (const auto error = write_head(*completed.descriptor)) return error;
    }
    WriteChain chain(out_);
    using Kind = CaseOutcome::Kind;
    switch (completed.outcome.kind) {
    case Kind::passed: chain.coloured("ok", Colour::green); break;
    case Kind::failed:
    // The failure message is not shown here; RunTally::count adds it to the case's output, which
    // the failures block prints at the end.
    case Kind::failed_with_message: chain.coloured("FAILED", Colour::red); break;
    case Kind::ignored: {
        std::string word = "ignored";
        if (const auto& reason = completed.descriptor->ignore_reason) {
            word += ", ";
            word += *reason;
        }
        chain.coloured(word, Colour::yellow);
        break;
    }
    case Kind::over_time_limit: chain.coloured("FAILED (time limit exceeded)", Colour::red); break;
    }
    // write_time and the final newline go straight to out_ and not through the chain, so an error
    // kept by the chain has to be returned before they run.
    if (chain.error()) return chain.error();
    if (auto error = write_time(completed)) return error;
    return out_.write("\n");
}

std::error_code PrettyForm::run_finish(const RunTally& tally) {
    if (tally.show_output) {
        if (const auto error = write_results_block(out_, "successes", tally.successes)) return error;
    }
    // Over-time cases are kept in a list of their own. If they are the only failures, this check
    // prevents an empty failures block.
    if (!tally.succeeded() && !tally.failures.empty()) {
        if (const auto error = write_results_block(out_, "failures", tally.failures)) return error;
    }
    if (!tally.succeeded() && !tally.time_failures.empty()) {
        const auto error =
            write_results_block(out_, "failures (time limit exceeded)", tally.time_failures);
        if (error) return error;
    }
    return write_summary(out_, tally);
}

// The label is printed twice: once above the captured outputs and again above the list of names.
// Outputs keep the order of the given list, while names are sorted. The names are views into the
// descriptors, which must stay alive during the call.
std::error_code write_results_block(OutputTarget& out, std::string_view label,
                                    const std::vector<TalliedCase>& cases) {
    const std::string header = "\n" + std::string(label) + ":\n";
    WriteChain chain(out);
    chain.write(header);
    std::vector<std::string_view> names;
    std::string outputs;
    for (const TalliedCase& entry : cases) {
        names.push_back(entry.descriptor->name);
        // A case without output gets no stdout section but is still named in the list below.
        if (entry.output.empty()) continue;
        outputs += "---- ";
        outputs += entry.descriptor->name;
        outputs += " stdout ----\n";
        outputs += text::decode_lossy(entry.output);
        outputs += '\n';
    }
    if (!outputs.empty()) chain.write("\n").write(outputs);
    chain.write(header);
    std::sort(names.begin(), names.end());
    for (const std::string_view name : names) {
        std::string line = "    ";
        line += name;
        line += '\n';
        chain.write(line);
    }
    return chain.error();
}

std::error_code write_summary(OutputTarget& out, const RunTally& tally) {
    WriteChain chain(out);
    // The leading newline separates the summary from what came before, and also ends a row of
    // result characters that is still open.
    chain.write("\ntest result: ");
    if (tally.succeeded()) {
        chain.coloured("ok", Colour::green);
    } else {
        chain.coloured("FAILED", Colour::red);
    }
    std::string counts = ". " + std::to_string(tally.passed) + " passed; " +
                         std::to_string(tally.failed) + " failed; " +
                         std::to_string(tally.ignored) + " ignored; " +
                         std::to_string(tally.measured) + " measured; " +
                         std::to_string(tally.filtered_out) + " filtered out";
    // The duration is optional, so without it the line ends after the filtered-out count.
    if (tally.elapsed) counts += "; finished in " + text::seconds_fixed(*tally.elapsed, 2) + "s";
    counts += "\n\n";
    return chain.write(counts).error();
}

}  // namespace runner::report
