#include "runner/run_context.hpp"

#include <utility>

namespace runner {
namespace {

// The one per-thread state of the runner. A plain pointer: a thread_local with a destructor
// makes the Windows threads library delete a key as the process exits, which can hang that exit.
thread_local CaseContext* CURRENT_CASE = nullptr;

}  // namespace

CaseContext* current_case() { return CURRENT_CASE; }

CaseScope::CaseScope(CaseContext& context) : previous_(std::exchange(CURRENT_CASE, &context)) {}

CaseScope::~CaseScope() { CURRENT_CASE = previous_; }

}  // namespace runner
