// A one-case suite for the memory figure: its case writes 100 MiB through std::cout in
// 1 MiB pieces while the runner captures them, so the run's peak can be set beside the
// bytes held.
#include <array>
#include <cstddef>
#include <iostream>
#include <optional>
#include <string>

#include "runner/case.hpp"
#include "runner/entry.hpp"

namespace {

constexpr std::size_t PIECE = 1024 * 1024;
constexpr std::size_t PIECES = 100;

runner::BodyResult writes_100_mib() {
    const std::string piece(PIECE, 'x');
    for (std::size_t i = 0; i < PIECES; ++i) std::cout.write(piece.data(), piece.size());
    if (!std::cout) return std::string("std::cout refused a piece");
    return std::nullopt;
}

constexpr runner::CaseDescriptor CASE = [] {
    runner::CaseDescriptor descriptor;
    descriptor.name = "writes_100_mib";
    descriptor.kind = runner::CaseKind::unit;
    descriptor.body = writes_100_mib;
    return descriptor;
}();

constexpr std::array<const runner::CaseDescriptor*, 1> REGISTRY = {&CASE};

}  // namespace

int main(int argc, char** argv) { return runner::run_main(argc, argv, REGISTRY); }
