// velto-loadgen: pairs of WebSocket clients sending to each other through one or two nodes,
// counting delivered, lost, duplicated and out-of-order messages, with throughput and latency.
// Prints one JSON summary line and one line for people; exits 1 when anything was lost,
// duplicated or failed to connect.

#include <cstdio>

#include "options.hpp"
#include "run.hpp"

int main(int argc, char** argv) {
  using namespace velto::loadgen;
  Options options = parse_options(argc, argv);
  if (options.envelope_sample) {
    std::printf("%s\n", envelope_sample(*options.envelope_sample, options.payload).c_str());
    return 0;
  }
  Summary s = run(options);
  std::printf("%s\n%s\n", summary_json(options, s).c_str(), summary_text(options, s).c_str());
  std::fflush(stdout);
  bool clean = s.lost == 0 && s.duplicated == 0 && s.connect_failures == 0 && s.stalled == 0;
  return clean ? 0 : 1;
}
