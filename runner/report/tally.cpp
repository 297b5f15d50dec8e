/*
 * Sorts each completed case into the counter and list of its outcome, which the report forms read
 * when the run ends.
 */
#include "runner/report/tally.hpp"

#include <utility>

namespace runner::report {

void RunTally::count(CompletedCase completed) {
    using Kind = CaseOutcome::Kind;
    // Only the descriptor's address is kept, so the descriptor must outlive the tally.
    TalliedCase entry{completed.descriptor, std::move(completed.captured)};
    switch (completed.outcome.kind) {
    case Kind::passed:
        ++passed;
        successes.push_back(std::move(entry));
        break;
    case Kind::failed:
        ++failed;
        failures.push_back(std::move(entry));
        break;
    case Kind::failed_with_message:
        ++failed;
        // The message joins the captured output, so the failures block shows it even if nothing
        // was captured.
        entry.output += "note: " + completed.outcome.message;
        failures.push_back(std::move(entry));
        break;
    case Kind::ignored:
        ++ignored;
        ignores.push_back(std::move(entry));
        break;
    case Kind::over_time_limit:
        // This raises the same failed counter, so succeeded() turns false, though the case is not
        // in failures.
        ++failed;
        time_failures.push_back(std::move(entry));
        break;
    }
}

}  // namespace runner::report
