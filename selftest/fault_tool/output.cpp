/*
 * Writes the probe's JSON answer and the stray bytes around the hook check's output. The floods go
 * through write_repeated, which works in chunks, so even a huge count needs little memory.
 */
#include "fault_tool/output.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/environment.hpp"

namespace fault_tool {

using nlohmann::json;

void write_repeated(std::ostream& out, char fill, std::size_t count) {
    const std::string chunk(65536, fill);
    // A count of 70000 goes out as 65536 and then 4464 bytes; a count of 0 leaves just the line
    // break.
    while (count > 0) {
        const std::size_t part = count < chunk.size() ? count : chunk.size();
        out.write(chunk.data(), static_cast<std::streamsize>(part));
        count -= part;
    }
    out << '\n' << std::flush;
}

void write_probe(int argc, char** argv, const std::string& input) {
    json env = json::object();
    for (const auto& [name, value] : platform::environment()) {
        env[name] = value;
    }
    json probe = json::object();
    std::vector<std::string> args = platform::command_line_arguments(argc, argv);
    if (!args.empty()) args.erase(args.begin());  // the program itself
    probe["args"] = std::move(args);
    probe["stdin"] = input;
    probe["env"] = std::move(env);
    // Stdin bytes need not be UTF-8; the probe must still answer rather than throw.
    std::cout << probe.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
}

void write_before_hook_check(const OutputFaults& faults) {
    if (faults.nested_json) {
        // {"a":{"a":...0...}}: it opens and closes as an envelope line does, so it is read whole.
        std::string line;
        // A level takes five bytes to open and one to close, so two levels around the 0 make 13
        // bytes.
        line.reserve(*faults.nested_json * 6 + 2);
        for (std::size_t level = 0; level < *faults.nested_json; ++level) line += "{\"a\":";
        line += '0';
        line.append(*faults.nested_json, '}');
        std::cout << line << '\n';
    }
    if (faults.garbage) {
        using namespace std::string_view_literals;
        // The sv suffix keeps the full length, which the leading NUL would otherwise cut to
        // nothing. The literal is split because the "a" of "ary" would be read as another digit of
        // \x01.
        std::cout << "\0bin\xff\xfe\x01"
                     "ary\x1b[31m\n"sv
                  << std::flush;
    }
}

void write_floods(const OutputFaults& faults) {
    // NUL wins when both fills are asked for.
    const char fill = faults.flood_nul ? '\0' : faults.flood_ill_formed ? '\xff' : 'y';
    if (faults.flood_stdout) {
        write_repeated(std::cout, fill, *faults.flood_stdout);
    }
    // Starts only once the stdout flood is written whole, so a reader has to drain stdout to get
    // here.
    if (faults.flood_stderr) {
        write_repeated(std::cerr, fill, *faults.flood_stderr);
    }
}

}  // namespace fault_tool
