#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(PRIMER_HAVE_LIBDW)
#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#endif

#include "platform/backtrace.hpp"

namespace platform {
namespace {

#if defined(PRIMER_HAVE_LIBDW)

// Only the debug information inside each module's own file. The standard search would, as
// its last resort, ask a debuginfod server over the network wherever DEBUGINFOD_URLS is set
// (some distributions set it for every login), and a failure report must never wait on
// the network. The suite's own frames carry their lines in the file itself.
int own_file_only(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word, char**) {
    return -1;
}

char* DEBUGINFO_PATH = nullptr;

// The libdw functions used here. libdw is loaded only when a trace is first written: linked
// in, it and its own libraries (libelf, the compression ones) would load with every run,
// while traces are off by default. The types come from its header, so the compiler still
// checks every call.
#define PRIMER_LIBDW_FUNCTIONS(X)   \
    X(dwfl_begin)                   \
    X(dwfl_report_begin)            \
    X(dwfl_linux_proc_report)       \
    X(dwfl_report_end)              \
    X(dwfl_linux_proc_find_elf)     \
    X(dwfl_offline_section_address) \
    X(dwfl_addrmodule)              \
    X(dwfl_module_addrdie)          \
    X(dwfl_module_nextcu)           \
    X(dwarf_haspc)                  \
    X(dwarf_getsrc_die)             \
    X(dwarf_linesrc)                \
    X(dwarf_lineno)                 \
    X(dwarf_getscopes)              \
    X(dwarf_getscopes_die)          \
    X(dwarf_tag)                    \
    X(dwarf_attr)                   \
    X(dwarf_formudata)              \
    X(dwarf_getsrcfiles)            \
    X(dwarf_filesrc)

struct Libdw {
#define PRIMER_LIBDW_DECLARE(name) decltype(&::name) name = nullptr;
    PRIMER_LIBDW_FUNCTIONS(PRIMER_LIBDW_DECLARE)
#undef PRIMER_LIBDW_DECLARE
    Dwfl_Callbacks callbacks{};
};

// Null where libdw cannot be loaded or lacks a function: frames then show symbols alone, as
// in a build without it. Never unloaded, as a session may be reading with it at exit.
const Libdw* load_libdw() {
    void* const library = ::dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    Libdw libdw;
    bool complete = true;
#define PRIMER_LIBDW_RESOLVE(name)                                                \
    libdw.name = reinterpret_cast<decltype(libdw.name)>(::dlsym(library, #name)); \
    complete = complete && libdw.name != nullptr;
    PRIMER_LIBDW_FUNCTIONS(PRIMER_LIBDW_RESOLVE)
#undef PRIMER_LIBDW_RESOLVE
    if (!complete) {
        ::dlclose(library);
        return nullptr;
    }
    libdw.callbacks = {
        .find_elf = libdw.dwfl_linux_proc_find_elf,
        .find_debuginfo = own_file_only,
        .section_address = libdw.dwfl_offline_section_address,
        .debuginfo_path = &DEBUGINFO_PATH,
    };
    return new Libdw(libdw);
}

#undef PRIMER_LIBDW_FUNCTIONS

// One session for the whole process: a module's debug information takes far longer to
// read than a trace takes to name, so it is read once and kept. libelf also keeps
// process-wide state it does not guard, so one reader at a time.
struct LineSession {
    std::mutex mutex;
    const Libdw* const libdw = load_libdw();
    Dwfl* dwfl = nullptr;
};

LineSession& line_session() {
    // Never destroyed: a case left running may still fail while the process ends.
    static LineSession* const session = new LineSession;
    return *session;
}

// The source lines of this process's code, read from the debug information of each loaded
// module that has it.
class SourceLines {
public:
    SourceLines() : session_(line_session()), lock_(session_.mutex) {
        if (session_.libdw == nullptr) return;
        const Libdw& dw = *session_.libdw;
        if (session_.dwfl == nullptr) session_.dwfl = dw.dwfl_begin(&dw.callbacks);
        if (session_.dwfl == nullptr) return;
        // Reported again each time, so modules loaded since the last trace are seen; the
        // ones still in place keep what was read of them.
        dw.dwfl_report_begin(session_.dwfl);
        reported_ = dw.dwfl_linux_proc_report(session_.dwfl, ::getpid()) == 0;
        if (dw.dwfl_report_end(session_.dwfl, nullptr, nullptr) != 0) reported_ = false;
    }

    // " at FILE:LINE" of the call that returns to this address, in the frame's own function,
    // or nothing when its module has no line information.
    std::string location(void* return_address) const {
        if (!reported_) return {};
        // The return address may already belong to the next statement; the call is before it.
        const Dwarf_Addr pc = reinterpret_cast<std::uintptr_t>(return_address) - 1;
        Dwfl_Module* const module = dw().dwfl_addrmodule(session_.dwfl, pc);
        if (module == nullptr) return {};
        Dwarf_Addr bias = 0;
        Dwarf_Die* const unit = unit_of(module, pc, bias);
        if (unit == nullptr) return {};
        if (std::string call = outermost_inlined_call(unit, pc - bias); !call.empty()) return call;
        Dwarf_Line* const line = dw().dwarf_getsrc_die(unit, pc - bias);
        if (line == nullptr) return {};
        int number = 0;
        const char* const file = dw().dwarf_linesrc(line, nullptr, nullptr);
        if (file == nullptr || dw().dwarf_lineno(line, &number) != 0 || number <= 0) return {};
        return at(file, static_cast<Dwarf_Word>(number));
    }

private:
    // Called only once lines were reported, which needs libdw.
    const Libdw& dw() const { return *session_.libdw; }

    // The compilation unit holding the address. The address-range table finds it at once,
    // but not every build has one (clang writes none by default, and none at all with the
    // fuzzer's instrumentation), so the units are searched one by one in its absence.
    Dwarf_Die* unit_of(Dwfl_Module* module, Dwarf_Addr pc, Dwarf_Addr& bias) const {
        if (Dwarf_Die* unit = dw().dwfl_module_addrdie(module, pc, &bias)) return unit;
        Dwarf_Die* unit = nullptr;
        while ((unit = dw().dwfl_module_nextcu(module, unit, &bias)) != nullptr) {
            if (dw().dwarf_haspc(unit, pc - bias) == 1) return unit;
        }
        return nullptr;
    }

    static std::string at(const char* file, Dwarf_Word line) {
        return std::string(" at ") + file + ":" + std::to_string(line);
    }

    // The line table names the innermost function that the compiler folded into the frame's
    // own; the frame's name is the outermost one, so its line is where the outermost folded
    // call stands. Nothing when the address is in no folded call.
    std::string outermost_inlined_call(Dwarf_Die* unit, Dwarf_Addr address) const {
        Dwarf_Die innermost;
        {
            Dwarf_Die* scopes = nullptr;
            const int count = dw().dwarf_getscopes(unit, address, &scopes);
            const std::unique_ptr<Dwarf_Die, void (*)(void*)> held(scopes, std::free);
            if (count <= 0) return {};
            innermost = scopes[0];
        }
        // Above a folded call, the scopes by address continue in the folded function's own
        // definition; the DIE's parents are the calls it was folded into, as they nest.
        Dwarf_Die* scopes = nullptr;
        const int count = dw().dwarf_getscopes_die(&innermost, &scopes);
        const std::unique_ptr<Dwarf_Die, void (*)(void*)> held(scopes, std::free);
        Dwarf_Die* outermost = nullptr;
        for (int i = 0; i < count; ++i) {
            if (dw().dwarf_tag(&scopes[i]) == DW_TAG_inlined_subroutine) outermost = &scopes[i];
        }
        if (outermost == nullptr) return {};
        Dwarf_Attribute attribute;
        Dwarf_Word file_index = 0;
        Dwarf_Word line = 0;
        if (dw().dwarf_attr(outermost, DW_AT_call_file, &attribute) == nullptr ||
            dw().dwarf_formudata(&attribute, &file_index) != 0 ||
            dw().dwarf_attr(outermost, DW_AT_call_line, &attribute) == nullptr ||
            dw().dwarf_formudata(&attribute, &line) != 0 || line == 0) {
            return {};
        }
        Dwarf_Files* files = nullptr;
        std::size_t file_count = 0;
        if (dw().dwarf_getsrcfiles(unit, &files, &file_count) != 0 || file_index >= file_count) return {};
        const char* const file = dw().dwarf_filesrc(files, file_index, nullptr, nullptr);
        return file == nullptr ? std::string() : at(file, line);
    }

    LineSession& session_;
    std::lock_guard<std::mutex> lock_;
    bool reported_ = false;
};

#else

// Built without a reader of debug information: frames carry no source lines.
class SourceLines {
public:
    std::string location(void*) const { return {}; }
};

#endif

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

// "[0x55d0]", as a named frame's line ends.
std::string bare_address(void* address) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "[%p]", address);
    return text;
}

}  // namespace

void prepare_stack_traces() {
    void* frame = nullptr;
    ::backtrace(&frame, 1);
}

// Never folded into its caller, whose frame is the one it returns into.
[[gnu::noinline]] std::vector<std::string> stack_frames(std::size_t skip) {
    void* addresses[128];
    const int count = ::backtrace(addresses, 128);
    // The frames before the caller's are this function's own and, in a sanitizer build, the
    // one through which the sanitizer took the call to backtrace: not always one.
    int caller = 1;
    for (int i = 0; i < count; ++i) {
        if (addresses[i] == __builtin_return_address(0)) {
            caller = i;
            break;
        }
    }
    const int first = caller + static_cast<int>(skip);
    std::vector<std::string> frames;
    // Naming the frames takes more stack than a small worker may have (the demangler keeps
    // its work there), so it happens on a thread with the system's default stack.
    try {
        std::thread([&] {
            std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(addresses, count), std::free);
            const SourceLines lines;
            for (int i = first; i < count; ++i) {
                frames.push_back((symbols ? readable(symbols.get()[i]) : "<unknown>") +
                                 lines.location(addresses[i]));
            }
        }).join();
    } catch (const std::system_error&) {
        // No thread to be had (a process limit, say): the frames by their addresses alone.
        frames.clear();
        for (int i = first; i < count; ++i) frames.push_back(bare_address(addresses[i]));
    }
    return frames;
}

bool stack_frames_name_lines() {
#if defined(PRIMER_HAVE_LIBDW)
    return line_session().libdw != nullptr;
#else
    return false;
#endif
}

}  // namespace platform
