#include "platform/net/internal/libcurl.h"

#include "platform/base/format.h"

namespace platform::libcurl {

// Windows has no system libcurl to load: ours is linked in, built for Schannel, so the
// table points at its functions and only curl_global_init waits for first use.
Result<const Api*> Load() {
  static const Result<const Api*> table = []() -> Result<const Api*> {
    static Api api;
#define KESTREL_LIBCURL_LINKED(name) api.name = &::curl_##name;
    KESTREL_LIBCURL_FUNCTIONS(KESTREL_LIBCURL_LINKED)
#undef KESTREL_LIBCURL_LINKED
    if (CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return Errorf("libcurl could not be initialised: %s", api.easy_strerror(code));
    }
    return &api;
  }();
  return table;
}

}  // namespace platform::libcurl
