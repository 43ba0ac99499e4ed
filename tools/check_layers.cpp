// Build-time check of which folder under src/ may include which. The build runs it
// before compiling any library, so an include that points the wrong way, reaches into
// another folder's internal/ headers, uses a system library outside platform/ or closes
// an include cycle stops the build with the file and line that did it.
//
//   check_layers <src dir> <stamp file> FOLDER=USES,USES... ...
//
// CMakeLists.txt passes each folder with the folders it may use (the same lists its
// libraries link), and main.cpp with what the program's entry may use. The folders of
// platform/ are two levels deep (platform/net); a folder that may use "platform" may use
// all of them, while each of them names the others it uses.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Layer {
  std::string folder;
  std::vector<std::string> may_include;  // besides itself
};

// "login=clientconfig,platform"
Layer ParseLayer(std::string_view arg) {
  Layer l;
  const std::size_t eq = arg.find('=');
  l.folder = std::string(arg.substr(0, eq));
  if (eq == std::string_view::npos) return l;
  std::string_view uses = arg.substr(eq + 1);
  while (!uses.empty()) {
    const std::size_t comma = uses.find(',');
    l.may_include.emplace_back(uses.substr(0, comma));
    if (comma == std::string_view::npos) break;
    uses.remove_prefix(comma + 1);
  }
  return l;
}

struct Include {
  int line;
  bool angled;
  std::string name;
};

std::vector<Include> ReadIncludes(const fs::path& file) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  std::vector<Include> out;
  std::ifstream in(file);
  std::string text;
  for (int n = 1; std::getline(in, text); ++n) {
    std::smatch m;
    if (std::regex_search(text, m, kInclude)) out.push_back({n, m[1] == "<", m[2]});
  }
  return out;
}

// Standard C++ headers have no extension and no folder (<string>, <cstdio>).
bool IsStandardHeader(std::string_view name) {
  return name.find('.') == std::string_view::npos && name.find('/') == std::string_view::npos;
}

bool InPlatform(std::string_view folder) { return folder == "platform" || folder.starts_with("platform/"); }

// What code outside platform/ may include from the system besides the standard
// library: the JSON library everywhere, the command-line parser in the commands.
bool SystemHeaderAllowed(std::string_view folder, std::string_view name) {
  if (IsStandardHeader(name) || name.starts_with("nlohmann/")) return true;
  if (name.starts_with("CLI/")) return folder == "cli";
  return InPlatform(folder);
}

class Checker {
 public:
  Checker(fs::path src, std::vector<Layer> layers) : src_(std::move(src)), layers_(std::move(layers)) {}

  bool Run() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(src_)) {
      const std::string ext = entry.path().extension().string();
      if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp")) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) CheckFile(file);
    FindCycles();
    return errors_ == 0;
  }

 private:
  void Fail(const fs::path& file, int line, const std::string& message) {
    std::fprintf(stderr, "%s:%d: %s\n", file.string().c_str(), line, message.c_str());
    ++errors_;
  }

  const Layer* FindLayer(std::string_view folder) const {
    for (const Layer& l : layers_) {
      if (l.folder == folder) return &l;
    }
    return nullptr;
  }

  // A header under a folder's internal/ belongs to that folder's sources alone.
  static bool IsPrivate(const fs::path& relative) { return relative.string().find("/internal/") != std::string::npos; }

  static std::string Component(const fs::path& relative) { return fs::path(relative).replace_extension().string(); }

  // "login" for login/x.h, "platform/net" for platform/net/x.h and platform/net/internal/y.h.
  static std::string FolderOf(const fs::path& relative) {
    auto it = relative.begin();
    if (std::next(it) == relative.end()) return relative.string();
    std::string folder = it->string();
    if (folder == "platform" && std::next(it, 2) != relative.end()) {
      // Appended piece by piece: GCC 12 for arm64 warns falsely (-Wrestrict) on "/" + string at -O3.
      folder += '/';
      folder += std::next(it)->string();
    }
    return folder;
  }

  static bool MayUse(const Layer& layer, const std::string& to) {
    for (const std::string& allowed : layer.may_include) {
      if (allowed == to || (allowed == "platform" && InPlatform(to))) return true;
    }
    return false;
  }

  void CheckFile(const fs::path& file) {
    const fs::path rel = file.lexically_relative(src_);
    const std::string folder = FolderOf(rel);
    const Layer* layer = FindLayer(folder);
    if (layer == nullptr) {
      Fail(file, 1, "folder '" + folder + "' is no library of CMakeLists.txt, so it has no place in the layering");
      return;
    }
    for (const Include& inc : ReadIncludes(file)) {
      if (inc.angled) {
        if (!SystemHeaderAllowed(folder, inc.name)) {
          Fail(file, inc.line,
               "<" + inc.name + ">: only platform/ talks to system libraries" +
                   (inc.name.starts_with("CLI/") ? " (and only cli/ to the parser)" : ""));
        }
        continue;
      }
      if (inc.name.find("..") != std::string::npos) {
        Fail(file, inc.line, "\"" + inc.name + "\": name headers from src/, not relative to a file");
        continue;
      }
      // A name without a folder is a header beside the file.
      const fs::path target =
          inc.name.find('/') == std::string::npos ? rel.parent_path() / inc.name : fs::path(inc.name);
      const std::string to = FolderOf(target);
      if (to != folder && !MayUse(*layer, to)) {
        Fail(file, inc.line, "\"" + inc.name + "\": " + folder + " may not include " + to);
      }
      if (to != folder && IsPrivate(target)) {
        Fail(file, inc.line, "\"" + inc.name + "\": " + to + "/internal/ is private to " + to + "/");
      }
      // A header and its source are one component: mutual use between components is a
      // cycle even when it runs through their .cpp files. Private headers are pieces of
      // their folder's implementation, shared by its sources, so they are no component.
      const std::string from = Component(rel), dep = Component(target);
      if (from != dep && !IsPrivate(target) && fs::exists(src_ / target)) {
        graph_[from].push_back({file, inc.line, dep});
      }
    }
  }

  // Depth-first search; a header met again while still on the path closes a cycle.
  void FindCycles() {
    std::map<std::string, int> state;  // 1 on the path, 2 done
    std::vector<std::string> path;
    std::function<void(const std::string&)> visit = [&](const std::string& node) {
      state[node] = 1;
      path.push_back(node);
      for (const auto& [file, line, next] : graph_[node]) {
        if (state[next] == 1) {
          std::string cycle;
          for (auto it = std::find(path.begin(), path.end(), next); it != path.end(); ++it) cycle += *it + " -> ";
          Fail(file, line, "include cycle: " + cycle + next);
        } else if (state[next] == 0) {
          visit(next);
        }
      }
      path.pop_back();
      state[node] = 2;
    };
    for (const auto& [node, edges] : graph_) {
      if (state[node] == 0) visit(node);
    }
  }

  fs::path src_;
  std::vector<Layer> layers_;
  struct Edge {
    fs::path file;
    int line;
    std::string to;
  };
  std::map<std::string, std::vector<Edge>> graph_;
  int errors_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: check_layers <src dir> <stamp file> FOLDER=USES,USES... ...\n");
    return 2;
  }
  std::vector<Layer> layers;
  for (int i = 3; i < argc; ++i) layers.push_back(ParseLayer(argv[i]));
  if (!Checker(argv[1], std::move(layers)).Run()) return 1;
  std::ofstream(argv[2]) << "ok\n";
  return 0;
}
