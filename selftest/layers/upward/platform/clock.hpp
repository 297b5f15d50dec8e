// A platform header that reaches up into the runner: platform code including it must fail
// to compile.
#pragma once

#include "platform/platform.hpp"
#include "runner/check.hpp"
