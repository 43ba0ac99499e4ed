/*
 * Runs real sh and cat children through Run and Output and checks what comes back. Run reports a
 * nonzero exit or a killing signal as a result to inspect, while Output turns a nonzero exit into
 * an error.
 */
#include "platform/base/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/matchers.h"

namespace platform::process {
namespace {

using testkit::FailsWithMessage;
using testkit::Succeeds;

TEST(Run, CapturesBothStreamsAndTheExitCode) {
  // More than a pipe buffer on each stream: both must be drained together.
  auto done = process::Run({"sh", "-c",
                            "head -c 200000 /dev/zero | tr '\\0' o; head -c 150000 /dev/zero | tr '\\0' e >&2; "
                            "printf '%s|' \"$@\"; exit 3",
                            "sh", "a b", "$HOME", ";x"});
  ASSERT_THAT(done, Succeeds());
  EXPECT_EQ(done->exit_code, 3);
  EXPECT_FALSE(done->Success());
  EXPECT_EQ(done->StatusText(), "exit status 3");
  // The second "sh" becomes $0, so "$@" is the three arguments after it; printf repeats its format
  // for each, which adds 13 bytes to the 200000.
  EXPECT_EQ(done->stdout_text.size(), 200000u + std::string("a b|$HOME|;x|").size());
  EXPECT_TRUE(done->stdout_text.ends_with("a b|$HOME|;x|"));  // arguments reach it untouched
  EXPECT_EQ(done->stderr_text, std::string(150000, 'e'));
}

TEST(Run, StdinIsEmpty) {
  // cat ends at once only if its input is already at end of file; on an inherited terminal it
  // would wait.
  auto out = Output({"cat"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "");
}

TEST(Output, FailuresReadLikeExitErrors) {
  auto missing = Output({"kestrel-no-such-program-here"});
  EXPECT_THAT(missing, FailsWithMessage("exec: \"kestrel-no-such-program-here\": executable file not found in $PATH"));

  auto failed = Output({"sh", "-c", "echo out; echo err >&2; exit 1"});
  EXPECT_THAT(failed, FailsWithMessage("exit status 1"));

  // $$ is the shell's own pid, so the child that Run waits for dies by the signal.
  auto killed = process::Run({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->signal, 9);
  EXPECT_EQ(killed->StatusText(), "signal: Killed");
}

}  // namespace
}  // namespace platform::process
