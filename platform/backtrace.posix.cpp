#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/platform.hpp"

namespace platform {
namespace {

// "binary(_ZN6runner4failE+0x2a) [0x55d0]" shows the mangled name; readers want the
// C++ one.
std::string readable(const char* symbol) {
    std::string line = symbol;
    const std::size_t open = line.find('(');
    const std::size_t plus = line.find('+', open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
    const std::string mangled = line.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
    if (status != 0 || !name) return line;
    // "name (binary+0x2a) [0x55d0]"
    return std::string(name.get()) + " (" + line.substr(0, open) + line.substr(plus);
}

}  // namespace

void prepare_stack_traces() {
    void* frame = nullptr;
    ::backtrace(&frame, 1);
}

std::vector<std::string> stack_frames(std::size_t skip) {
    void* addresses[128];
    const int count = ::backtrace(addresses, 128);
    std::vector<std::string> frames;
    // Naming the frames takes more stack than a small worker may have (the demangler keeps
    // its work there), so it happens on a thread with the system's default stack.
    std::thread([&] {
        std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(addresses, count), std::free);
        // This function is a frame of its own, not the caller's.
        for (int i = static_cast<int>(skip) + 1; i < count; ++i) {
            frames.push_back(symbols ? readable(symbols.get()[i]) : "<unknown>");
        }
    }).join();
    return frames;
}

}  // namespace platform
