// Redaction throughput of the agent on one 1 MiB event text: a realistic
// log with a stack trace and some personal data, and the crafted worst case
// that only the time allowance keeps bounded. Prints MB/s ("MB=.../s") for
// both, and for the realistic text searched in one window as a reference.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/redaction.h"

namespace {

std::string realistic_text() {
  const char* quiet[] = {
      "2024-05-01 12:00:%02d INFO  [worker-%d] loaded 42 items from cache in 13 ms\n",
      "    at com.example.tool.pipeline.Stage.run(Stage.java:%d)\n",
      "    at Module._compile (node:internal/modules/cjs/loader:%d:14)\n",
      "处理订单时发生错误，请稍后重试。错误码 E%d，模块 renderer\n",
      "2024-05-01 12:00:%02d WARN  [ui-%d] frame took 34 ms; layout invalidated twice\n",
  };
  const char* personal[] = {
      "2024-05-01 12:00:%02d ERROR request https://api.example.com/v1/items?id=%d&token=abc failed\n",
      "user zhang.wei%d@example.com phone 1380013%04d reported the crash\n",
      "    at load (C:\\Users\\zhang\\AppData\\Local\\tool\\app.js:%d:15) /home/build%d/src\n",
      "retry with Authorization: Bearer abcdefghijklmnopqrstuv%d and password=secret%d\n",
  };
  std::string text;
  char line[256];
  for (int i = 0; text.size() < (1u << 20); ++i) {
    if (i % 10 == 9) {
      std::snprintf(line, sizeof line, personal[(i / 10) % 4], i % 60, i % 10000);
    } else {
      std::snprintf(line, sizeof line, quiet[i % 5], i % 60, i % 100);
    }
    text += line;
  }
  text.resize(1u << 20);
  return text;
}

std::string crafted_text() {
  // Every "eyJ" after "-" starts a word, and each attempt scans the whole
  // run: quadratic for a backtracking engine.
  std::string text;
  while (text.size() < (1u << 20) - 2) text += "eyJ-";
  return text + ".x";
}

void run(benchmark::State& state, const std::string& text, const tovik::agent::RedactionLimits& limits = {}) {
  for (auto _ : state) {
    tovik::agent::RedactionBudget budget(limits);
    std::string out = tovik::agent::redact_event_text(text, budget);
    benchmark::DoNotOptimize(out);
  }
  state.counters["MB"] =
      benchmark::Counter(static_cast<double>(text.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RedactRealistic(benchmark::State& state) { run(state, realistic_text()); }
void BM_RedactCrafted(benchmark::State& state) { run(state, crafted_text()); }

// Reference: the realistic text searched in one window, as a plain PCRE2
// search would; shows what the growing windows cost.
void BM_RedactRealisticOneWindow(benchmark::State& state) {
  tovik::agent::RedactionLimits limits;
  limits.window_bytes = 1u << 21;
  run(state, realistic_text(), limits);
}

BENCHMARK(BM_RedactRealistic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactRealisticOneWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactCrafted)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
