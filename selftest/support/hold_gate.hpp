// The test's side of the fault tool's hold_at gate, a named pipe: the tool opens it to write
// (once it is there), writes a line after its silence, then waits to read until the test
// opens it to write, so the test looks at what it likes between the line and the tool's end.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace selftest {

class HoldGate {
public:
    explicit HoldGate(std::filesystem::path path) : path_(std::move(path)) {}
    // Lets a tool still held go on to its end, so a test that stopped early never hangs on it.
    ~HoldGate() {
        if (!reached_) return;
        if (!released_) (void)released();
        if (!ended_) let_end();
    }
    HoldGate(const HoldGate&) = delete;
    HoldGate& operator=(const HoldGate&) = delete;

    // Waits until the tool is at the gate.
    void reached() {
        in_.open(path_);
        reached_ = true;
    }
    // Waits until the tool's silence is over, and returns its line.
    std::string released() {
        std::string line;
        std::getline(in_, line);
        in_.close();
        released_ = true;
        return line;
    }
    // Lets the tool end.
    void let_end() {
        std::ofstream{path_};
        ended_ = true;
    }

private:
    std::filesystem::path path_;
    std::ifstream in_;
    bool reached_ = false;
    bool released_ = false;
    bool ended_ = false;
};

}  // namespace selftest
