// The lowest layer's own header, which every layer may include.
#pragma once

inline int platform_answer() { return 42; }
