// Child processes that hold something (a lock, say) for a test until it kills them
// (fork: POSIX only).
#pragma once

#include <sys/types.h>

#include <functional>

namespace testkit {

// Forks a child that runs `take` and, when it returns true, waits to be killed while
// keeping what it took: `take` must leave it alive when it returns (the child never
// ends on its own, so leaking it with `new` is the simple way). Returns the child's pid once it holds it, or -1 when
// `take` failed (the child is then already gone).
pid_t ChildHolding(const std::function<bool()>& take);

// Sends `sig` to the child and waits for it; the signal that ended it, or -1 when it
// ended otherwise.
int KillAndReap(pid_t pid, int sig);

}  // namespace testkit
