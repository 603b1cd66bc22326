// Median time to render the engine configuration of a 500-node session from the region template
// fixture, beside the median of the JSON writer alone on the same rendered document (the floor the
// render is measured against). Usage: bench_render_config [rounds] [nodes]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "selection/selection.hpp"
#include "selection/settings.hpp"
#include "singbox/config.hpp"
#include "support/sample_session.hpp"

using namespace taloma;
using Clock = std::chrono::steady_clock;

namespace {

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::size_t nodes = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 500;

  const auto session = test::sample_login_session(nodes);
  const auto tmpl = test::sample_region_template(TALOMA_SOURCE_DIR);
  auto settings = selection::default_user_settings();
  settings.secureDns = "dns.example:853";
  const selection::UserSelection sel{selection::ModeKey::Smart, std::string("node-0007"), std::nullopt};
  singbox::RenderOptions options;
  options.app_data_dir = "/tmp/taloma-bench";
  options.control_api_secret = "bench-secret";

  std::vector<double> render_samples;
  std::string text;
  for (int i = 0; i < rounds; ++i) {
    nlohmann::json copy = tmpl;  // the render consumes its template
    auto start = Clock::now();
    auto out = singbox::render_singbox_config(session, settings, sel, std::move(copy), options);
    render_samples.push_back(ms_since(start));
    if (!out || !*out) {
      std::fprintf(stderr, "render failed\n");
      return 1;
    }
    text = std::move((*out)->config_text);
  }

  const auto doc = nlohmann::json::parse(text);
  std::vector<double> dump_samples;
  std::size_t bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    std::string dumped = doc.dump(2);
    dump_samples.push_back(ms_since(start));
    bytes = dumped.size();
  }

  std::printf("render_singbox_config, %zu nodes: median %.3f ms over %d rounds\n", nodes, median_ms(render_samples),
              rounds);
  std::printf("pretty dump of the rendered document (%zu bytes): median %.3f ms\n", bytes, median_ms(dump_samples));
  return 0;
}
