// Texts the suite's reports are compared with, after normalised_report.
#pragma once

#include <string>
#include <string_view>

namespace selftest {

// The suite's source file as its failure reports name it: relative, with the OS's separator.
extern const std::string SUITE_SOURCE;

// The whole report, normalised, of a one-worker run in which all seven cases pass.
extern const std::string_view PASSING_REPORT;

// The listing of all seven cases, without the count line that ends a plain listing.
extern const std::string_view LISTING;

}  // namespace selftest
