// The one place that includes <windows.h>, trimmed and without the min/max macros that
// would break std::min and std::numeric_limits<T>::max in every file that follows.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <windows.h>
