// The floor of the whole suite: the eight tool runs its seven cases make, each case in a
// fresh home with the same input, variables and pre-made sentinel, and nothing else.
// Usage: bare_tool_runs PATH-TO-BRASK
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bench/bare_tool.hpp"

namespace {

constexpr std::string_view PRIMER_TAG = "<zarvo-primer>";

enum class Home {
    fresh,   // a new empty home
    primed,  // a new home whose sentinel already records 9.9.9
    same,    // the home of the run before
};

struct ToolRun {
    Home home;
    bool echo;  // the run sees BRASK_ECHO_COMMUNE=1
    std::string_view payload;
    bool primer_expected;
};

// The runs in the order the suite makes them, under the name of their case.
constexpr ToolRun RUNS[] = {
    // brask_echo_commune_guard_skips_emission
    {Home::fresh, true, R"({"session_id":"sess-echo"})", false},
    // first_install_emits_primer_and_writes_sentinel
    {Home::fresh, false, R"({"session_id":"sess-perchless"})", true},
    // no_sentinel_first_install_does_not_require_perch
    {Home::fresh, false, R"({"session_id":"sess-no-perch"})", true},
    // primer_body_contains_verbatim_blurb
    {Home::fresh, false, R"({"session_id":"sess-verbatim"})", true},
    // second_invocation_does_not_re_prompt
    {Home::fresh, false, R"({"session_id":"sess-twice"})", true},
    {Home::same, false, R"({"session_id":"sess-twice"})", false},
    // sentinel_present_no_emit
    {Home::primed, false, R"({"session_id":"sess-already-primed"})", false},
    // subagent_invocation_skips_primer
    {Home::fresh, false, R"({"session_id":"sess-parent","agent_id":"sub-1"})", false},
};

// Says on stderr what went wrong with which run; the figure is worthless after it.
int give_up(const ToolRun& run, const std::string& what) {
    std::fprintf(stderr, "bare_tool_runs: %.*s: %s\n", static_cast<int>(run.payload.size()),
                 run.payload.data(), what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare_tool_runs PATH-TO-BRASK\n");
        return 2;
    }
    const std::string tool = argv[1];
    std::unique_ptr<bare::FreshHome> home;
    for (const ToolRun& run : RUNS) {
        if (run.home != Home::same) {
            home.reset();  // the last case's home goes before the next one comes
            home = std::make_unique<bare::FreshHome>();
            if (home->path().empty()) return give_up(run, std::strerror(errno));
        }
        if (run.home == Home::primed) {
            std::ofstream sentinel(home->path() / "last-seen-version.json", std::ios::binary);
            sentinel << R"({"version":"9.9.9"})";
            if (!sentinel.flush()) return give_up(run, "cannot write the sentinel");
        }
        const std::vector<std::string> env =
            bare::tool_environment(home->path().string(), run.echo);
        bare::ToolOutput out;
        if (const std::error_code error = bare::run_hook_check(tool, env, run.payload, out))
            return give_up(run, error.message());
        // The tool must take the path its case expects, or the floor measures other work.
        const bool primer = out.stdout_bytes.find(PRIMER_TAG) != std::string::npos;
        if (!bare::succeeded(out) || primer != run.primer_expected)
            return give_up(run, "the tool did not answer as its case expects");
    }
    return 0;
}
