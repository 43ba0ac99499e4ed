// Trust where curl's TLS library checks the server itself: the system's roots, found
// once, handed to curl with the certificates added to them.
#include "platform/net/internal/http_trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/base/format.h"
#include "platform/net/internal/http_curl.h"
#include "platform/net/internal/libcurl.h"

namespace platform::http {

namespace {

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, ErrnoError(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = PathError("read", path, ErrnoError(errno));
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Where this libcurl finds the system's roots. A hashed CA directory is preferred
// to the bundle file: OpenSSL looks an issuer up there when it needs one, while a
// bundle is parsed whole for every new TLS connection (some 50 ms for the usual
// 140 roots).
struct SystemRoots {
  bool use_directory = false;
  std::string bundle_text;  // the bundle's PEM, when there is no usable directory
};

bool IsHashedCADirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // "<8 hex digits>.<n>", the links OpenSSL's directory lookup follows.
    if (name.size() >= 10 && name[8] == '.' &&
        std::all_of(name.begin(), name.begin() + 8,
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
        std::all_of(name.begin() + 9, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

Result<SystemRoots> FindSystemRoots() {
  Result<const libcurl::Api*> curl = libcurl::Load();
  if (!curl) return curl.error();
  const libcurl::Api& api = **curl;
  CURL* handle = api.easy_init();
  if (handle == nullptr) return Error("curl_easy_init failed");
  char* cainfo = nullptr;
  char* capath = nullptr;
  api.easy_getinfo(handle, CURLINFO_CAINFO, &cainfo);
  api.easy_getinfo(handle, CURLINFO_CAPATH, &capath);
  std::string bundle = cainfo != nullptr ? cainfo : "";
  std::string dir = capath != nullptr ? capath : "";
  api.easy_cleanup(handle);

  SystemRoots roots;
  if (!dir.empty() && IsHashedCADirectory(dir)) {
    roots.use_directory = true;
    return roots;
  }
  if (bundle.empty()) return Error("no system root certificates are configured");
  Result<std::string> text = ReadWholeFile(bundle);
  if (!text) return text.error();
  if (!text->empty() && text->back() != '\n') *text += '\n';
  roots.bundle_text = std::move(*text);
  return roots;
}

// Found once per process, on first need.
const Result<SystemRoots>& GetSystemRoots() {
  static const Result<SystemRoots> roots = FindSystemRoots();
  return roots;
}

}  // namespace

struct TrustPool::Settings {
  std::shared_ptr<const std::string> blob;  // PEM handed to curl, or null for none
  bool without_bundle_file = false;         // curl must not read its CA bundle file
  bool without_directory = false;           // curl must not look in its CA directory
};

TrustPool::Settings TrustPool::Current() const {
  Settings s;
  std::lock_guard lock(mu_);
  if (!with_system_roots_) {
    s.blob = blob_ ? blob_ : std::make_shared<const std::string>();
    s.without_bundle_file = s.without_directory = true;
    return s;
  }
  const Result<SystemRoots>& system = GetSystemRoots();
  // Roots that cannot be found leave curl to its defaults, so a request reports the
  // failure of the check itself.
  if (system && system->use_directory) s.without_bundle_file = true;
  // An empty blob is an error to curl, not an empty list: with the system's directory
  // and nothing added yet, the directory alone is the pool.
  if (installed_ && !blob_->empty()) s.blob = blob_;
  return s;
}

Result<> TrustPool::LoadSystemRootsLocked() {
  if (!with_system_roots_ || installed_) return {};
  const Result<SystemRoots>& system = GetSystemRoots();
  if (!system) return system.error();
  // With a directory the blob holds only what is added; else it starts as a copy
  // of the bundle, which curl stops reading once it has a blob.
  blob_ = std::make_shared<const std::string>(system->bundle_text);
  installed_ = true;
  return {};
}

std::unique_ptr<TrustCheck> ApplyTrust(const libcurl::Api& api, CURL* h, const TrustPool* roots, const url::URL&) {
  if (roots == nullptr) return nullptr;
  TrustPool::Settings trust = roots->Current();
  if (trust.blob) {
    // curl copies the blob, so requests in flight never see a pool grow under them.
    curl_blob blob{const_cast<char*>(trust.blob->data()), trust.blob->size(), CURL_BLOB_COPY};
    api.easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    api.easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  if (trust.without_bundle_file) {
    api.easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    api.easy_setopt(h, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
  }
  if (trust.without_directory) {
    api.easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    api.easy_setopt(h, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  }
  return nullptr;
}

}  // namespace platform::http
