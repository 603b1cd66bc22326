// Median time to render the engine configuration of a 500-node and a 5,000-node session from the
// region template fixture, beside the median of the JSON writer alone on the same rendered document
// (the floor the render is measured against). Render and writer rounds alternate, and the ratio is
// taken per round, so a busy machine slows both sides alike.
// Usage: bench_render_config [rounds] [nodes]   (without nodes: 500 and 5,000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "selection/selection.hpp"
#include "selection/settings.hpp"
#include "singbox/config.hpp"
#include "support/sample_session.hpp"

using namespace taloma;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  double render_ms;
  double writer_ms;
  double ratio;
};

bool measure(std::size_t nodes, int rounds, Figures& out) {
  const auto session = test::sample_login_session(nodes);
  const auto tmpl = test::sample_region_template(TALOMA_SOURCE_DIR);
  auto settings = selection::default_user_settings();
  settings.secureDns = "dns.example:853";
  const selection::UserSelection sel{selection::ModeKey::Smart, std::string("node-0007"), std::nullopt};
  singbox::RenderOptions options;
  options.app_data_dir = "/tmp/taloma-bench";
  options.control_api_secret = "bench-secret";

  auto render = [&]() -> std::optional<std::string> {
    auto out = singbox::render_singbox_config(session, settings, sel, tmpl, options);
    if (!out || !*out) return std::nullopt;
    return std::move((*out)->config_text);
  };
  const auto first = render();
  if (!first) {
    std::fprintf(stderr, "render failed\n");
    return false;
  }
  const auto doc = nlohmann::json::parse(*first);

  std::vector<double> render_samples, writer_samples, ratios;
  std::size_t bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    nlohmann::json copy = tmpl;  // the render consumes its template
    auto start = Clock::now();
    auto out = singbox::render_singbox_config(session, settings, sel, std::move(copy), options);
    const double render_ms = ms_since(start);
    if (!out || !*out) return false;

    start = Clock::now();
    std::string dumped = doc.dump(2);
    const double writer_ms = ms_since(start);
    bytes = dumped.size();

    render_samples.push_back(render_ms);
    writer_samples.push_back(writer_ms);
    ratios.push_back(render_ms / writer_ms);
  }
  out = {median(render_samples), median(writer_samples), median(ratios)};
  std::printf("%5zu nodes (%zu bytes): render median %.3f ms, writer alone %.3f ms, render/writer %.2fx"
              " (%d rounds)\n",
              nodes, bytes, out.render_ms, out.writer_ms, out.ratio, rounds);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  std::vector<std::size_t> sizes = {500, 5000};
  if (argc > 2) sizes = {static_cast<std::size_t>(std::max(1, std::atoi(argv[2])))};

  std::vector<Figures> figures;
  for (auto nodes : sizes) {
    Figures f{};
    if (!measure(nodes, rounds, f)) return 1;
    figures.push_back(f);
  }
  if (figures.size() == 2) {
    // Linear growth keeps the time per node, and so this, near 1.
    std::printf("growth: %.2fx the time per node at %zu nodes against %zu\n",
                (figures[1].render_ms / static_cast<double>(sizes[1])) /
                    (figures[0].render_ms / static_cast<double>(sizes[0])),
                sizes[1], sizes[0]);
  }
  return 0;
}
