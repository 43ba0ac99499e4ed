// Opening a URL in the person's web browser, the way they configured it: the commands
// of BROWSER (as xdg-utils reads that variable), then the system's opener: under WSL the
// Windows browser, then the desktop's standard opener, `xdg-open`; on Windows the
// default handler of http(s) URLs. Every opener runs directly (argv, no shell), with the
// URL as one argument of its own, so that nothing in a URL ("&", ";", quotes, spaces) can
// change what runs.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace platform::browser {

// The commands OpenURL tries for `url`, in order, each as its argument vector:
//   - each command of BROWSER (a list separated by the system's list separator, ':'
//     or on Windows ';'), split into words at blanks; "%s"
//     in a word is replaced by the URL, and without one the URL is appended;
//   - under WSL, `wslview URL` when wslview is on PATH, else `rundll32.exe
//     url.dll,FileProtocolHandler URL` when that is on PATH (the Windows opener that
//     takes the URL as one argument and no shell);
//   - `xdg-open URL` when xdg-open is on PATH.
// Windows has no opener command: its default handler is no command, tried after these.
std::vector<std::vector<std::string>> Openers(const std::string& url);

// Whether this runs under WSL: WSL_DISTRO_NAME is set, or the kernel holds WSL's
// interop handler.
bool UnderWSL();

// Whether OpenURL has anything to try: an opener command, or the system's handler.
bool HaveOpener();

// Runs the openers one after the other, each waited for, until one succeeds (exit
// status 0), then the system's handler where there is one. Their output goes to
// standard error, so that standard output keeps only what the command itself prints. Fails, naming each failure, when
// none does or there is none.
Result<> OpenURL(const std::string& url);

}  // namespace platform::browser
