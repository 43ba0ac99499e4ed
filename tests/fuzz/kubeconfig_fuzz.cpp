// libFuzzer target for the kubeconfig loader: any bytes as a kubeconfig file. The file
// loads or fails with an error; a loaded file is read as `token` and `login` read it
// (the current context and the entries it names), a user entry and the current context
// are written as `login` writes them, and the rewritten file must load with those
// values and the context's cluster entry as it was.
//
// Load reads files, so each input is written to a scratch directory first; it lives in
// $TMPDIR (scripts/fuzz.sh points that at memory and removes it afterwards).
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/kubeconfig/kubeconfig.h"
#include "platform/yaml/yaml.h"

namespace kubeconfig = platform::kubeconfig;
namespace yaml = platform::yaml;

namespace {

class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kubeconfig-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) fuzz::Fail("cannot make a scratch directory", templ);
    dir_ = templ;
    file_ = dir_ + "/config";
  }
  ~Scratch() {
    ::unlink(file_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& file() const { return file_; }

  void Write(std::string_view data) const {
    std::FILE* f = std::fopen(file_.c_str(), "wb");
    if (f == nullptr) fuzz::Fail("cannot write the scratch file", file_);
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    if (std::fclose(f) != 0 || !ok) fuzz::Fail("cannot write the scratch file", file_);
  }

 private:
  std::string dir_;
  std::string file_;
};

std::string Field(const yaml::Node* entry, std::string_view key) {
  const yaml::Node* v = entry != nullptr ? entry->Find(key) : nullptr;
  return v != nullptr && v->IsScalar() ? v->AsText().value_or("") : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  scratch.Write(std::string_view(reinterpret_cast<const char*>(data), size));
  kubeconfig::PathOptions opts;
  opts.explicit_file = scratch.file();

  auto cfg = kubeconfig::Config::Load(opts);
  if (!cfg) return 0;
  std::string current = cfg->CurrentContext();
  const yaml::Node* context = cfg->Context(current);
  std::string user = Field(context, "user");
  const std::string cluster = Field(context, "cluster");
  const yaml::Node* cluster_body = cfg->Cluster(cluster);
  const yaml::Node cluster_before = cluster_body != nullptr ? *cluster_body : yaml::Node();
  (void)cfg->User(user);

  if (user.empty()) user = "fuzz-user";
  if (current.empty()) current = "fuzz-context";
  const yaml::Node body = yaml::Node::Mapping({{"token", yaml::Node::Text("fuzz")}});
  cfg->SetUser(user, body);
  cfg->SetCurrentContext(current);
  if (auto written = cfg->Write(); !written) return 0;  // text that is not UTF-8

  auto again = kubeconfig::Config::Load(opts);
  if (!again) fuzz::Fail("a rewritten kubeconfig does not load", again.error().Message());
  const yaml::Node* user_after = again->User(user);
  fuzz::Check(user_after != nullptr && *user_after == body, "the written user entry does not read back");
  fuzz::Check(again->CurrentContext() == current, "the written current context does not read back");
  if (cluster_body != nullptr) {
    const yaml::Node* cluster_after = again->Cluster(cluster);
    fuzz::Check(cluster_after != nullptr && *cluster_after == cluster_before, "a rewrite changed another entry");
  }
  return 0;
}
