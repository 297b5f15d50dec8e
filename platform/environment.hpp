// This process: its set-up, its arguments, its executable and its environment variables.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {

// ---- set-up ----

// Makes a closed pipe or socket an error result instead of a fatal signal, keeps every
// descriptor this process inherited, beyond its standard streams, from its own children
// and, where the OS can, makes what a child leaves running come back to this process when
// its parent ends, so run_child can end it. Where the C library has a heap per thread,
// all threads share one. Idempotent.
void prepare_process();

// Makes the standard streams carry bytes unchanged: Windows text mode would turn every "\n"
// into "\r\n" and stop reading at a 0x1A byte. POSIX streams never translate.
void use_binary_stdio();

// The process's command-line arguments as UTF-8, the program path first. POSIX takes
// them from argv; other systems may ignore argv for a lossless source.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Path of the running executable.
std::filesystem::path current_executable(std::error_code& ec);

// ---- environment variables ----

// Returns the variable's raw value (UTF-8 on every OS), or nothing when it is not set.
std::optional<std::string> get_env(std::string_view name);

// Sets the variable in this process's environment; children started later inherit it.
std::error_code set_env(std::string_view name, std::string_view value);

// Removes the variable; removing an unset variable succeeds.
std::error_code remove_env(std::string_view name);

// Returns every (name, value) pair of this process's environment, in the OS's order.
std::vector<std::pair<std::string, std::string>> environment();

// Tells whether two variable names denote the same variable on this OS.
bool env_names_equal(std::string_view a, std::string_view b);

}  // namespace platform
