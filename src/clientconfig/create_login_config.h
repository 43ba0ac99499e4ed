// Creating a login configuration from a cluster: its own ClientConfig, read through
// kubectl and written without what belongs only to the cluster, optionally after the
// documents of an existing login configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "clientconfig/v2alpha1.h"
#include "platform/base/error.h"

namespace clientconfig {

struct CreateLoginConfigOptions {
  std::string Kubeconfig;
  std::string MergeFrom;
  std::string Output;
  bool Validate = false;
};

// Reads the cluster's resource with `opts.Kubeconfig` and writes the login configuration
// to `opts.Output`, after the documents of `opts.MergeFrom` when it names a file.
platform::Result<> CreateLoginConfig(const CreateLoginConfigOptions& opts);

namespace detail {

// The documents of `merge_from` as written, after checking that each is a ClientConfig
// and that none has the new resource's cluster name.
platform::Result<std::vector<std::string>> CheckMerge(std::string_view merge_from, std::string_view kubeconfig,
                                                      const v2alpha1::ClientConfig& resource);

// Standard output of `kubectl get clientconfig NAME --namespace NS -o yaml --kubeconfig PATH`.
platform::Result<std::string> GetClientConfigString(std::string_view kubeconfig, std::string_view ns,
                                                    std::string_view name);

// The content of the file to write: the existing documents of `merge_from`, if any,
// then the cluster's resource.
platform::Result<std::string> PrepareLoginConfig(std::string_view kubeconfig, std::string_view cluster_yaml,
                                                 std::string_view merge_from);

// One ClientConfig document with its object metadata and status emptied.
platform::Result<v2alpha1::ClientConfig> ValidateClientConfigYAML(std::string_view text);

}  // namespace detail

}  // namespace clientconfig
