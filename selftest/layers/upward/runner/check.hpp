// The runner may use platform: the layer check must let this pass.
#pragma once

#include "platform/platform.hpp"
