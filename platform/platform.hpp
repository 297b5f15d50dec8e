// The whole operating-system surface of the project at once, in portable types. Code includes
// the topic headers it uses, which this one only gathers; one implementation per OS lives
// beside them, and nothing else in the tree knows which OS it runs on.
#pragma once

#include "platform/backtrace.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/interrupt.hpp"
#include "platform/path.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"
#include "platform/thread.hpp"
