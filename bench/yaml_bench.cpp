// Parse and emit times of the YAML model on a large kubeconfig: 2,000 clusters, users
// and contexts in the layout kubectl writes, with realistic CA data and tokens.
//   yaml_bench [--runs N] [--write FILE]
// Prints medians; never fails on them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <time.h>
#include <yaml.h>

#include "platform/base/base64.h"
#include "platform/yaml/yaml.h"

namespace {

// Each byte is the low 8 bits of one generator value. The sizes used below are multiples of 3, so
// the encoding has no padding: 1125 bytes give 1500 characters and 36 give 48.
std::string RandomBase64(std::mt19937_64& rng, size_t raw_bytes) {
  std::string raw(raw_bytes, '\0');
  for (char& c : raw) c = static_cast<char>(rng());
  return platform::base64::StdEncode(raw);
}

std::string Kubeconfig(int n) {
  // The fixed seed gives the same text on every run, so timings from separate runs measure the
  // same input.
  std::mt19937_64 rng(42);
  std::string clusters, users, contexts;
  // One index names all three entries, so context-7 refers to cluster-7 and user-7, which exist.
  for (int i = 0; i < n; ++i) {
    std::string id = std::to_string(i);
    clusters += "- cluster:\n    certificate-authority-data: " + RandomBase64(rng, 1125) +
                "\n    server: https://api.cluster-" + id + ".example.com:6443\n  name: cluster-" + id + "\n";
    users += "- name: user-" + id + "\n  user:\n    token: " + RandomBase64(rng, 36) + "." + RandomBase64(rng, 300) +
             "." + RandomBase64(rng, 120) + "\n";
    contexts += "- context:\n    cluster: cluster-" + id + "\n    namespace: default\n    user: user-" + id +
                "\n  name: context-" + id + "\n";
  }
  return "apiVersion: v1\nclusters:\n" + clusters + "contexts:\n" + contexts +
         "current-context: context-0\nkind: Config\npreferences: {}\nusers:\n" + users;
}

// libyaml's own parser without building anything: the floor for our parse.
bool LibyamlEventsOnly(const std::string& text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  // libyaml keeps a pointer to the text rather than a copy, so `text` must outlive the parser.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  bool ok = true;
  for (bool done = false; !done;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser, &ev)) {
      ok = false;
      break;
    }
    // The type is read first because the delete clears the event. The stream-end event is deleted
    // too, before the loop stops.
    done = ev.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&ev);
  }
  yaml_parser_delete(&parser);
  return ok;
}

// CPU time of this process: steadier than wall time on a machine shared with others.
double CpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Sorts its own copy, so the caller's samples keep their order. `v` must not be empty. An even
// count gives the upper middle value: 4 samples pick index 2, 21 pick index 10.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 21;
  const char* write_to = nullptr;
  // Arguments are read as name and value pairs; a last word without a partner is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    // Text that is not a number reads as 0 and is raised to 1, so Median has at least one sample.
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--write") == 0) write_to = argv[i + 1];
  }
  const std::string text = Kubeconfig(2000);
  // The temporary stream closes at the end of this statement, before any timing starts.
  if (write_to != nullptr) std::ofstream(write_to, std::ios::binary) << text;

  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::vector<double> parse_ms, emit_ms, total_ms, events_ms, cpu_total_ms;
  size_t out_size = 0;
  for (int r = 0; r < runs; ++r) {
    // The CPU readings enclose the wall readings, so both totals cover the parse, the check of its
    // result and the emit.
    double c0 = CpuMs();
    auto t0 = Clock::now();
    auto doc = platform::yaml::Parse(text);
    auto t1 = Clock::now();
    if (!doc) {
      std::fprintf(stderr, "parse: %s\n", doc.error().Message().c_str());
      return 1;
    }
    auto out = platform::yaml::Emit(*doc);
    auto t2 = Clock::now();
    double c2 = CpuMs();
    if (!out) {
      std::fprintf(stderr, "emit: %s\n", out.error().Message().c_str());
      return 1;
    }
    out_size = out->size();
    // The comparison comes after the last clock reading and before `t3`, so no measurement
    // includes it.
    if (r == 0 && *out != text) std::fprintf(stderr, "note: emitted text differs from the input\n");
    auto t3 = Clock::now();
    if (!LibyamlEventsOnly(text)) return 1;
    events_ms.push_back(ms(Clock::now() - t3));
    parse_ms.push_back(ms(t1 - t0));
    emit_ms.push_back(ms(t2 - t1));
    // The total is sampled per run, since the median of the sums need not equal the sum of the
    // medians.
    total_ms.push_back(ms(t2 - t0));
    cpu_total_ms.push_back(c2 - c0);
  }
  std::printf("kubeconfig: 2000 clusters/users/contexts, %.2f MB in, %.2f MB out, %d runs\n", text.size() / 1e6,
              out_size / 1e6, runs);
  std::printf("libyaml events only (reference) median %7.1f ms\n", Median(events_ms));
  std::printf("parse        median %7.1f ms\n", Median(parse_ms));
  std::printf("emit         median %7.1f ms\n", Median(emit_ms));
  std::printf("parse+emit   median %7.1f ms wall, %7.1f ms CPU  (target: well under 100 ms)\n", Median(total_ms),
              Median(cpu_total_ms));
  return 0;
}
