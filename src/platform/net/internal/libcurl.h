// libcurl: loaded on first use where the system has one (see dynlib.h), else linked in.
// Only platform code includes this.
#pragma once

#include <curl/curl.h>

#include "platform/base/error.h"

namespace platform::libcurl {

// The functions we call, named without their "curl_" prefix: curl.h defines some of
// them (curl_easy_setopt, curl_easy_getinfo) as type-checking macros, which would
// also expand in a member call of the same name.
#define KESTREL_LIBCURL_FUNCTIONS(X) \
  X(global_init)                     \
  X(version_info)                    \
  X(easy_init)                       \
  X(easy_cleanup)                    \
  X(easy_reset)                      \
  X(easy_setopt)                     \
  X(easy_perform)                    \
  X(easy_getinfo)                    \
  X(easy_strerror)                   \
  X(easy_send)                       \
  X(easy_recv)                       \
  X(slist_append)                    \
  X(slist_free_all)                  \
  X(share_init)                      \
  X(share_setopt)                    \
  X(share_cleanup)

struct Api {
#define KESTREL_LIBCURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  KESTREL_LIBCURL_FUNCTIONS(KESTREL_LIBCURL_MEMBER)
#undef KESTREL_LIBCURL_MEMBER
};

// Loads libcurl where it is loaded (libcurl.so.4) and runs curl_global_init the first
// time it is called (from any thread); later calls return the same table, or the same
// error.
Result<const Api*> Load();

}  // namespace platform::libcurl
