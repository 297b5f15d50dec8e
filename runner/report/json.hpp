// JSON event lines: one object per line for every step of a listing or a run.
#pragma once

#include <string>
#include <string_view>

#include "runner/report/formatter.hpp"
#include "runner/report/output.hpp"

namespace runner::report {

// Builds one "{ ... }\n" line; members keep the order in which they are added.
class JsonLine {
public:
    JsonLine& str(std::string_view key, std::string_view value);
    JsonLine& num(std::string_view key, std::uint64_t value);
    JsonLine& flag(std::string_view key, bool value);
    JsonLine& seconds(std::string_view key, std::chrono::nanoseconds value);
    std::string finish() const;

private:
    JsonLine& member(std::string_view key, const std::string& rendered);
    std::string members_;
};

class JsonForm final : public Formatter {
public:
    explicit JsonForm(OutputTarget& out) : out_(out) {}

    std::error_code discovery_start() override;
    std::error_code case_discovered(const CaseDescriptor& descriptor,
                                    std::string_view type_word) override;
    std::error_code discovery_finish(const ListingTally& tally) override;
    std::error_code run_start(std::uint64_t count, std::optional<std::uint64_t> seed) override;
    std::error_code case_start(const CaseDescriptor& descriptor) override;
    std::error_code slow_case(const CaseDescriptor& descriptor) override;
    std::error_code case_completed(const CompletedCase& completed, const RunTally& tally) override;
    std::error_code run_finish(const RunTally& tally) override;

private:
    // One line, one write, so no other output can land inside it.
    std::error_code write_line(const JsonLine& line);

    OutputTarget& out_;
};

}  // namespace runner::report
