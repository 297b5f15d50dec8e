// The runner may use platform, and include its own folder's files by a relative path that
// stays inside it: the layer check must let this pass.
#pragma once

#include "platform/platform.hpp"
#include "report/output.hpp"
