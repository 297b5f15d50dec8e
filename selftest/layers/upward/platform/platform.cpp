// Platform including its own layer: builds.
#include "platform/platform.hpp"

int platform_twice() { return 2 * platform_answer(); }
