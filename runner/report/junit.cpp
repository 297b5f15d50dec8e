/*
 * Builds the XML report, nearly all of it at the end of the run. Only the XML declaration goes out
 * at the start; completed cases wait in results_, because the testsuite tag precedes them and
 * carries totals taken from the final tally. run_finish then turns each case into an element with
 * junit_testcase and sends the pieces through a WriteChain, which keeps the first error.
 */
#include "runner/report/junit.hpp"

#include <string>

#include "runner/text/escape.hpp"
#include "runner/text/numbers.hpp"
#include "runner/text/utf8.hpp"

namespace runner::report {
namespace {

std::string_view class_name(CaseKind kind) {
    switch (kind) {
    case CaseKind::unit: return "unit";
    case CaseKind::integration: return "integration";
    case CaseKind::documentation_example: return "documentation";
    case CaseKind::unknown: break;
    }
    return "unknown";
}

// Captured bytes as document text: valid UTF-8 with nothing XML forbids, as character data.
std::string character_data(const std::string& captured) {
    // The order matters: decoding first gives the XML filter valid UTF-8 to work on, and the CDATA
    // form is made last, from text that changes no more.
    return text::cdata_form(text::xml_safe(text::decode_lossy(captured)));
}

}  // namespace

std::string junit_testcase(const CompletedCase& completed, bool show_output) {
    using Kind = CaseOutcome::Kind;
    const CaseOutcome& outcome = completed.outcome;
    // The empty result tells run_finish to write no element; an ignored case shows up through the
    // skipped count.
    if (outcome.kind == Kind::ignored) return {};
    std::string element = "<testcase classname=\"";
    element += class_name(completed.descriptor->kind);
    element += "\" name=\"";
    element += completed.descriptor->name;
    // A case that was not timed gets a time of zero, so the attribute is present either way.
    element += "\" time=\"" +
               text::seconds_shortest(completed.elapsed.value_or(std::chrono::nanoseconds(0))) +
               "\"";
    if (outcome.kind == Kind::passed) {
        if (completed.captured.empty() || !show_output) return element + "/>";
        return element + "><system-out>" + character_data(completed.captured) +
               "</system-out></testcase>";
    }
    element += ">";
    if (outcome.kind == Kind::failed_with_message) {
        element += "<failure message=\"" + text::xml_attribute(text::xml_safe(text::decode_lossy(outcome.message))) +
                   "\" type=\"assert\"/>";
    } else if (outcome.kind == Kind::over_time_limit) {
        element += "<failure type=\"timeout\"/>";
    } else {
        element += "<failure type=\"assert\"/>";
    }
    // Unlike a passed case, a failed one includes its captured output even when show_output is
    // off.
    if (!completed.captured.empty()) {
        element += "<system-out>" + character_data(completed.captured) + "</system-out>";
    }
    return element + "</testcase>";
}

std::error_code JunitForm::run_start(std::uint64_t, std::optional<std::uint64_t>) {
    return out_.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
}

std::error_code JunitForm::run_finish(const RunTally& tally) {
    WriteChain chain(out_);
    chain.write("<testsuites>");
    chain.write("<testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" failures=\"" +
                std::to_string(tally.failed) + "\" tests=\"" + std::to_string(tally.total) +
                "\" skipped=\"" + std::to_string(tally.ignored) + "\" >");
    for (const CompletedCase& completed : results_) {
        const std::string element = junit_testcase(completed, tally.show_output);
        if (!element.empty()) chain.write(element);
    }
    // The buffered cases are dropped once written, so a later run_finish on this object would not
    // repeat them.
    results_.clear();
    chain.write("<system-out/>").write("<system-err/>").write("</testsuite>").write("</testsuites>");
    return chain.write("\n").error();
}

}  // namespace runner::report
