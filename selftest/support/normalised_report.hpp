// What differs between two runs of the same report (thread ids, check positions in the
// suite's source, run times) made placeholders, so whole reports can be compared.
#pragma once

#include <string>
#include <string_view>

namespace selftest {

// The text with these replaced, wherever they stand whole:
// - a failure head's thread id: "thread 'NAME' (ID) panicked at ";
// - the check position of a head in the suite's source: "SUITE_SOURCE:L:C:" (positions in
//   other files, which do not move, stay);
// - a run time "finished in Ns", a case time " <T>" and a JSON "\"exec_time\": N".
// Anything malformed stays as it was, so that the comparison shows it.
std::string normalised_report(std::string_view report);

// Takes piece from the front of rest, when it is there.
bool take(std::string_view& rest, std::string_view piece);

// Takes one or more decimal digits from the front of rest, when they are there.
bool take_number(std::string_view& rest);

}  // namespace selftest
