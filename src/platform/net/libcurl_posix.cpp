#include "platform/net/internal/libcurl.h"

#include "platform/base/dynlib.h"
#include "platform/base/format.h"

namespace platform::libcurl {

Result<const Api*> Load() {
  return dynlib::LoadTable<Api>("libcurl.so.4", [](const dynlib::Library& lib, Api& api) -> Result<> {
#define KESTREL_LIBCURL_RESOLVE(name) \
  if (Result<> r = lib.Resolve("curl_" #name, api.name); !r) return r;
    KESTREL_LIBCURL_FUNCTIONS(KESTREL_LIBCURL_RESOLVE)
#undef KESTREL_LIBCURL_RESOLVE
    // Our table's types come from the headers we built with; an older library could
    // lack options we rely on (CURLOPT_CAINFO_BLOB, CURLINFO_CAINFO).
    const curl_version_info_data* info = api.version_info(CURLVERSION_NOW);
    if (info == nullptr || info->version_num < 0x075400) {
      return Errorf("libcurl.so.4 is too old: version %s, 7.84.0 or later is needed",
                    info != nullptr && info->version != nullptr ? info->version : "unknown");
    }
    if (CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return Errorf("libcurl.so.4 could not be initialised: %s", api.easy_strerror(code));
    }
    return {};
  });
}

}  // namespace platform::libcurl
