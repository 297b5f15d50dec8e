// The runner including its own layer and platform below it: builds.
#include "runner/check.hpp"

int runner_check() { return platform_answer(); }
