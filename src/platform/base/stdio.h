// The process's standard output (and standard error) as a stream that writes straight through: every
// insertion is a write(2) of its own, so output is never held back in a buffer
// (prompts need no flush) and a text inserted in one piece arrives in one write.
#pragma once

#include <ostream>

namespace platform {

std::ostream& Stdout();
std::ostream& Stderr();

}  // namespace platform
