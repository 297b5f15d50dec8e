// Reading the suite's console reports and failure reports: what differs between runs (thread
// ids, check positions, run times) becomes a placeholder, so whole reports can be compared.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace selftest {

// The suite's source file as its failure reports name it: relative, with the OS's separator.
extern const std::string SUITE_SOURCE;

// The whole report, normalised, of a one-worker run in which all seven cases pass.
extern const std::string_view PASSING_REPORT;

// The listing of all seven cases, without the count line that ends a plain listing.
extern const std::string_view LISTING;

// Takes piece from the front of rest, when it is there.
bool take(std::string_view& rest, std::string_view piece);

// Takes one or more decimal digits from the front of rest, when they are there.
bool take_number(std::string_view& rest);

// A failure head with its thread id and check position as placeholders, when both are numbers:
// "thread 'NAME' (ID) panicked at SUITE_SOURCE:L:C:".
std::optional<std::string> normalised_head(std::string_view line);

// The report with every failure head and the summary's run time ("finished in Ns") replaced;
// anything malformed stays as it was, so that the comparison shows it.
std::string normalised_report(std::string_view report);

}  // namespace selftest
