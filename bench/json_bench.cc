// Strict record reader against nlohmann::json::parse on the same catalogue
// bytes: the catalogue record read from 10,000 tools with signed release
// manifests and keys only the web interface reads. Prints the time ratio at the end (below 1: strict reader
// faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/services/catalog.h"

namespace {

using tovik::json::Json;

// Builds release v of tool i. The id i * 10 + v keeps a tool's releases apart while v stays below
// 10: tool 7 gets 72 for version 1.2.0 and 71 for 1.1.0.
Json release(int i, int v) {
  Json files = Json::array();
  for (int f = 0; f < 4; ++f) {
    files.push_back({{"path", "bin/part-" + std::to_string(f) + ".dll"},
                     {"sha256", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
                     {"size", 123456 + f}});
  }
  return {{"id", i * 10 + v},
          {"version", "1." + std::to_string(v) + ".0"},
          {"signature", "c2lnbmF0dXJlLXNpZ25hdHVyZS1zaWduYXR1cmUtc2lnbmF0dXJlLXNpZ25hdHVyZS1zaWduYXR1cmU="},
          {"manifest",
           {{"module_id", "tool-" + std::to_string(i)},
            {"version", "1." + std::to_string(v) + ".0"},
            {"entry", "bin/tool.exe"},
            {"package_sha256", "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae"},
            {"package_url", "https://downloads.example/tools/tool-" + std::to_string(i) + ".tvpkg"},
            {"files", files},
            {"components", {{{"component_id", "dotnet"}, {"version", "8.0.4"}}}},
            {"mandatory", false}}}};
}

// With two releases per tool and four files per release, the text holds 20,000 manifests and
// 80,000 file entries.
std::string catalogue_text() {
  Json tools = Json::array();
  for (int i = 0; i < 10000; ++i) {
    tools.push_back({{"module_id", "tool-" + std::to_string(i)},
                     {"name", "工具 " + std::to_string(i)},
                     {"description", "A tool that does useful things for its users, number " + std::to_string(i)},
                     {"icon_url", "https://downloads.example/downloads/assets/icons/" + std::to_string(i) + ".png"},
                     {"category", "office"},
                     {"tags", {"pdf", "convert", "batch"}},
                     {"price_points", 120},
                     {"release", release(i, 2)},
                     {"fallback_release", release(i, 1)}});
  }
  // nlohmann turns a braced list into an object when every element is a pair that starts with a
  // string. Each category therefore becomes an object, while the two plain strings of
  // featured_module_ids stay an array.
  Json doc = {{"categories", {{{"id", "office"}, {"name", "办公"}}, {{"id", "media"}, {"name", "媒体"}}}},
              {"featured_module_ids", {"tool-1", "tool-2"}},
              {"tools", tools}};
  return tovik::json::canonical(doc);
}

// Built on the first call and kept, so both benchmarks read the same bytes.
const std::string& text() {
  static const std::string t = catalogue_text();
  return t;
}

void BM_StrictReader(benchmark::State& state) {
  for (auto _ : state) {
    auto catalogue = tovik::json::decode<tovik::desktop::CatalogResponse>(text());
    // The count check keeps a decode that lost tools from passing as a fast one.
    if (!catalogue || catalogue->tools.size() != 10000) state.SkipWithError("decode failed");
    // Keeps the optimiser from dropping the unused result. Freeing the catalogue at the end of
    // each pass is timed too, as it is for doc in BM_NlohmannParse.
    benchmark::DoNotOptimize(catalogue);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

// Stops at the generic document tree, whereas BM_StrictReader ends with a filled CatalogResponse.
void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    Json doc = Json::parse(text());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

// Both use the same unit because the reporter stores times in it and main divides one by the
// other.
BENCHMARK(BM_StrictReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keyed by name, so with repetitions the last run wins; aggregates carry a suffix such as
    // _mean and get entries of their own.
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // This first call to text() also builds the catalogue before a benchmark runs, which keeps that
  // work out of the timings.
  std::printf("catalogue: %zu bytes\n", text().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto strict = reporter.times_.find("BM_StrictReader");
  auto nlohmann = reporter.times_.find("BM_NlohmannParse");
  // A benchmark filter on the command line can leave either one out, and then no ratio is printed.
  if (strict != reporter.times_.end() && nlohmann != reporter.times_.end()) {
    // For example, 30 ms against 40 ms prints 0.75.
    std::printf("strict reader / nlohmann::json::parse time ratio: %.2f (%s)\n", strict->second / nlohmann->second,
                strict->second <= nlohmann->second ? "strict reader at least as fast" : "strict reader slower");
  }
  benchmark::Shutdown();
  return 0;
}
