// Platform code that includes the header reaching up into the runner: must not compile.
#include "platform/clock.hpp"

int platform_clock() { return platform_answer(); }
