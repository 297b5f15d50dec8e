// A platform header that reaches up into the runner: the layer check must refuse it.
#pragma once

#include "platform/platform.hpp"
#include "runner/check.hpp"
