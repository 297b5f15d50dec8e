// The options the command line knows: their names, their values and their descriptions.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace runner {

enum class OptionId {
    include_ignored,
    ignored,
    force_run_in_process,
    exclude_should_panic,
    test,
    bench,
    list,
    fail_fast,
    help,
    logfile,
    no_capture,
    nocapture,
    test_threads,
    skip,
    quiet,
    exact,
    color,
    format,
    show_output,
    unstable,
    report_time,
    ensure_time,
    shuffle,
    shuffle_seed
};
inline constexpr std::size_t OPTION_COUNT = static_cast<std::size_t>(OptionId::shuffle_seed) + 1;

struct OptionSpec {
    OptionId id;
    std::string_view long_name;  // empty for -Z, which has only a letter
    char letter;                 // 0 when there is no short form
    std::string_view hint;       // the value's name; empty when the option takes none
    bool listed;                 // shown in the usage text
    std::string_view description;
};

// Every option, in the order of the usage text; the order also decides which repeated
// option is named.
std::span<const OptionSpec> option_table();

// The table's entry for the option.
const OptionSpec& option_spec(OptionId id);

// The option with this long name, or nothing.
const OptionSpec* find_long_option(std::string_view name);

// The option with this one-character short name, or nothing.
const OptionSpec* find_letter_option(std::string_view letter);

}  // namespace runner
