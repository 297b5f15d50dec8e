// The runner may use platform: this compiles.
#pragma once

#include "platform/platform.hpp"
