// A platform header that reaches up into the runner by a relative path, which the compiler
// finds in the source tree: the layer check must refuse it.
#pragma once

#include "../runner/check.hpp"
#include "platform/platform.hpp"
