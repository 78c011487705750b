// Redaction throughput of the agent and of the desktop on one 1 MiB event
// text: a realistic log with a stack trace and some personal data, and
// texts crafted against backtracking searches (runs rescanned from every
// word start), which must also redact within the allowance of 250 ms.
// Prints MB/s ("MB=.../s") for each, the two lists side by side in one run,
// and PCRE2's own substitution of the realistic text as the reference.
#include <benchmark/benchmark.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/redaction.h"
#include "desktop/diagnostics/redaction.h"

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

// Runs of e-mail or JWT characters with a word start every few bytes, and
// other texts on which every start position looks ahead: quadratic for a
// backtracking engine.
std::string crafted_text(std::string_view piece, std::string_view tail = "") {
  std::string text;
  while (text.size() + piece.size() + tail.size() <= (1u << 20)) text += piece;
  return text + std::string(tail);
}

template <auto redact = tovik::agent::redact_event_text>
void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto out = redact(text, tovik::RedactionAllowance(std::chrono::minutes(1)));
    if (!out) state.SkipWithError("the allowance ran out");
    benchmark::DoNotOptimize(out);
  }
  state.counters["MB"] =
      benchmark::Counter(static_cast<double>(text.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RedactRealistic(benchmark::State& state) { run(state, realistic_text()); }
void BM_RedactCraftedJwtRun(benchmark::State& state) { run(state, crafted_text("eyJ-", ".x")); }
void BM_RedactCraftedDottedRun(benchmark::State& state) { run(state, crafted_text("a.", "@b")); }
void BM_RedactCraftedPercentRun(benchmark::State& state) { run(state, crafted_text("%41", "@x.yz1")); }
void BM_RedactCraftedKeyWords(benchmark::State& state) { run(state, crafted_text("token ")); }
void BM_RedactCraftedChinese(benchmark::State& state) { run(state, crafted_text("中文错误")); }
// Nothing but matches, every one of them masked.
void BM_RedactEveryWordMasked(benchmark::State& state) {
  run(state, crafted_text("a@b.co 13800138000 /home/x token=1 bearer abcdefghijkl "));
}

// The desktop's list over the same texts: eight steps, the URL rule, the
// cut to 4000 bytes.
constexpr auto desktop_redact = [](std::string_view text, const tovik::RedactionAllowance& allowance) {
  return tovik::desktop::redact_text(text, allowance);
};
void BM_DesktopRealistic(benchmark::State& state) { run<desktop_redact>(state, realistic_text()); }
void BM_DesktopCraftedJwtRun(benchmark::State& state) { run<desktop_redact>(state, crafted_text("eyJ-", ".x")); }
void BM_DesktopCraftedDottedRun(benchmark::State& state) { run<desktop_redact>(state, crafted_text("a.", "@b")); }
void BM_DesktopCraftedPercentRun(benchmark::State& state) { run<desktop_redact>(state, crafted_text("%41", "@x.yz1")); }
void BM_DesktopCraftedQueries(benchmark::State& state) { run<desktop_redact>(state, crafted_text("https://a?b=1&")); }
void BM_DesktopEveryWordMasked(benchmark::State& state) {
  run<desktop_redact>(state, crafted_text("a@b.co 13800138000 C:\\Users\\x /home/x token=1 bearer abcdefghijkl "));
}

// Reference: PCRE2's own substitution of the realistic text, step by step.
void BM_PcreRealistic(benchmark::State& state) {
  const std::string text = realistic_text();
  const auto& steps = tovik::agent::AGENT_REDACTION_PATTERNS().text_steps;
  std::vector<pcre2_code*> codes;
  for (const auto& step : steps) {
    const std::string_view expression = tovik::pattern_expression(step.pattern);
    int error = 0;
    PCRE2_SIZE offset = 0;
    codes.push_back(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                                  PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr));
    pcre2_jit_compile(codes.back(), PCRE2_JIT_COMPLETE);
  }
  for (auto _ : state) {
    std::string current = text;
    for (size_t i = 0; i < codes.size(); ++i) {
      std::string out(current.size() * 2 + 256, '\0');
      PCRE2_SIZE size = out.size();
      pcre2_substitute(codes[i], reinterpret_cast<PCRE2_SPTR>(current.data()), current.size(), 0,
                       PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNSET_EMPTY, nullptr, nullptr,
                       reinterpret_cast<PCRE2_SPTR>(steps[i].mask.data()), steps[i].mask.size(),
                       reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
      out.resize(size);
      current.swap(out);
    }
    benchmark::DoNotOptimize(current);
  }
  for (pcre2_code* code : codes) pcre2_code_free(code);
  state.counters["MB"] =
      benchmark::Counter(static_cast<double>(text.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_RedactRealistic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PcreRealistic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactCraftedJwtRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactCraftedDottedRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactCraftedPercentRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactCraftedKeyWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactCraftedChinese)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactEveryWordMasked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopRealistic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopCraftedJwtRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopCraftedDottedRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopCraftedPercentRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopCraftedQueries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopEveryWordMasked)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
