// Bytes the fault tool writes besides the hook check's own.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "fault_tool/faults.hpp"

namespace fault_tool {

// Writes count fill bytes, then a line break, and flushes.
void write_repeated(std::ostream& out, char fill, std::size_t count);

// Writes one JSON line with the arguments after the program, the stdin bytes and the whole
// environment, so a test sees exactly what the tool was given.
void write_probe(int argc, char** argv, const std::string& input);

// Writes the lines that come before the hook check's own output.
void write_before_hook_check(const OutputFaults& faults);

// Writes the floods that come after everything else.
void write_floods(const OutputFaults& faults);

}  // namespace fault_tool
