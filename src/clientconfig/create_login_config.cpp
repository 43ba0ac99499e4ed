/*
 * Builds a login configuration file from the ClientConfig stored in a cluster. CreateLoginConfig
 * gets the YAML from kubectl, has PrepareLoginConfig decode, strip and re-encode it, and writes
 * the result. With a merge file, CheckMerge supplies that file's documents, which go ahead of the
 * new one. Errors are wrapped at each level, so a message reads from the outer task down to its
 * cause.
 */
#include "clientconfig/create_login_config.h"

#include "clientconfig/document.h"
#include "clientconfig/load.h"
#include "clientconfig/v2alpha1_codec.h"
#include "platform/base/format.h"
#include "platform/base/osfile.h"
#include "platform/base/process.h"
#include "platform/base/unicode.h"

namespace clientconfig {

using platform::Errorf;
using platform::Result;

namespace {

constexpr char kNamespace[] = "kube-public";
constexpr char kResourceName[] = "default";

}  // namespace

Result<> CreateLoginConfig(const CreateLoginConfigOptions& opts) {
  auto text = detail::GetClientConfigString(opts.Kubeconfig, kNamespace, kResourceName);
  if (!text) {
    return Errorf("error getting %q using %q: %v", platform::Sprintf("clientconfig %s/%s", kNamespace, kResourceName),
                  opts.Kubeconfig, text.error());
  }
  // The whole content is built before WriteFile is called, so a failed read, check or encoding
  // leaves an existing output file as it was. It also lets Output name the same file as MergeFrom,
  // which has been read by then.
  auto content = detail::PrepareLoginConfig(opts.Kubeconfig, *text, opts.MergeFrom);
  if (!content) return Errorf("unable to acquire login config write data: %v", content.error());
  if (auto r = platform::osfile::WriteFile(opts.Output, *content, platform::osfile::Access::kShared); !r) {
    return Errorf("unable to write login config string to file: %v", r.error());
  }
  return {};
}

Result<std::string> detail::GetClientConfigString(std::string_view kubeconfig, std::string_view ns,
                                                  std::string_view name) {
  auto out = platform::process::Output({"kubectl", "get", "clientconfig", std::string(name), "--namespace",
                                        std::string(ns), "-o", "yaml", "--kubeconfig", std::string(kubeconfig)});
  if (!out) return Errorf("failed to get %s %s in namespace %s: %v", "clientconfig", name, ns, out.error());
  return out;
}

Result<v2alpha1::ClientConfig> detail::ValidateClientConfigYAML(std::string_view text) {
  auto doc = ReadDocument(text);
  if (!doc) return Errorf("cannot unmarshal clientconfig: %v", doc.error());
  auto config = codec::DecodeDocument<v2alpha1::ClientConfig>(*doc);
  if (!config) return Errorf("cannot unmarshal clientconfig: %v", config.error());
  // What the cluster keeps about its own object means nothing in a login configuration.
  config->ObjectMeta = {};
  config->Status = {};
  return config;
}

Result<std::string> detail::PrepareLoginConfig(std::string_view kubeconfig, std::string_view cluster_yaml,
                                               std::string_view merge_from) {
  auto resource = detail::ValidateClientConfigYAML(cluster_yaml);
  if (!resource)
    return Errorf("clientconfig read from cluster using %v is not valid: %v", kubeconfig, resource.error());
  // Encoding the decoded record, instead of passing on kubectl's text, leaves out keys the schema
  // does not list.
  auto doc = WriteDocument(codec::EncodeDocument(*resource));
  if (!doc) return Errorf("unable to marshal clientconfig: %v", doc.error());
  if (merge_from.empty()) return doc;
  auto existing = detail::CheckMerge(merge_from, kubeconfig, *resource);
  if (!existing) return Errorf("error merging with file: %v", existing.error());
  std::string content;
  // A separator follows each existing piece, so one also stands before the new document: pieces A
  // and B with new document C give "A\n---\nB\n---\nC".
  for (const std::string& piece : *existing) {
    content += piece;
    content += kDocumentSeparator;
  }
  content += *doc;
  return content;
}

Result<std::vector<std::string>> detail::CheckMerge(std::string_view merge_from, std::string_view kubeconfig,
                                                    const v2alpha1::ClientConfig& resource) {
  auto data = platform::osfile::ReadFile(std::string(merge_from), kMaxLoginConfigBytes);
  if (!data) return Errorf("unable to read merge-from file: %v", data.error());
  // Trimming the ends keeps the file's trailing newlines from piling up before the separator that
  // PrepareLoginConfig adds.
  std::string_view text = platform::unicode::TrimSpace(*data);
  std::vector<std::string> pieces;
  // A file with nothing in it holds no documents; keeping its empty text as one would
  // start the output with a separator and an empty document no reader accepts.
  if (text.empty()) return pieces;
  // The pieces are copied into strings because the views point into data, which is gone after the
  // return.
  for (std::string_view piece : SplitDocuments(text)) pieces.emplace_back(piece);
  for (const std::string& piece : pieces) {
    // The decoded record serves only the checks; the piece itself keeps its comments, key order
    // and metadata.
    auto existing = detail::ValidateClientConfigYAML(piece);
    if (!existing) {
      return Errorf(
          "merge file %v does not contain valid ClientConfig. Please pass a valid login-config file to --%s flag or "
          "write to a new file: %v",
          merge_from, "merge-from", existing.error());
    }
    // ReadClientConfig returns the first cluster with a given name, so a new document placed after
    // one of the same name could not be reached by it.
    if (existing->Spec.Name == resource.Spec.Name) {
      return Errorf("cannot merge with %v, because %v contains a cluster with the same name as the one read from %v",
                    merge_from, merge_from, kubeconfig);
    }
  }
  return pieces;
}

}  // namespace clientconfig
