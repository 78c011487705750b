// tovik-bench-web: the embedded page under load in the real window, against
// the fake platform, measured in the page.
//
//   1. Page load to the catalogue drawn, with 500 tools and, as the
//      reference in the same run, with 10. The agent is left out of the
//      catalogue (its running status would be most of the time).
//   2. 2,000 progress events a second for 10 s (one tool downloading, four
//      queued behind it) against 10 s of the same page without events:
//      each frame's work, from the frame's start to the end of its
//      rendering (target: under 16 ms), and the intervals between frames.
//
// Run by hand: it starts its own X display and web processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/shell/shell_harness.h"
#include "tests/shell/web/page_world.h"

namespace tovik::test {
namespace {

using json::Json;

constexpr char kUser[] = "bench@example.com";

Json catalog(int tools) {
  Json list = Json::array();
  for (int i = 0; i < tools; ++i) {
    list.push_back(
        {{"module_id", "tool." + std::to_string(i)},
         {"name", "工具 " + std::to_string(i)},
         {"description", "一句话介绍这个工具能做什么，最多两行，超出部分会省略显示。"},
         {"category", i % 3 ? "image" : "office"},
         {"release",
          {{"id", i}, {"version", "1.0." + std::to_string(i)}, {"manifest", Json::object()}, {"signature", ""}}},
         {"runtime_status", {{"running", i % 7 == 0}, {"healthy", true}}}});
  }
  return {{"categories", Json::parse(R"([{"id":"image","name":"图片"},{"id":"office","name":"办公"}])")},
          {"featured_module_ids", Json::array()},
          {"tools", list}};
}

// Milliseconds from the navigation's start to the catalogue's first frame.
double catalogue_drawn(PageWorld& page) {
  EXPECT_TRUE(
      page.wait_for("performance.getEntriesByName('tovik-catalog-drawn').length > 0", std::chrono::seconds(60)));
  auto drawn = page.eval(
      "new Promise((done) => requestAnimationFrame(() => "
      "done(performance.getEntriesByName('tovik-catalog-drawn')[0].startTime)))");
  return drawn && drawn->is_number() ? drawn->get<double>() : -1;
}

void reload_with(PageWorld& page, int tools) {
  page.platform().script("GET", "/api/v1/catalog?channel=stable", FakePlatform::json_reply(200, catalog(tools)), 1);
  // The old document says it is old, so no wait can take it for the new.
  ASSERT_TRUE(page.eval("(window.benchOld = true, location.reload(), true)"));
  ASSERT_TRUE(
      page.wait_for("!window.benchOld && document.body?.dataset.phase === 'signed-in'", std::chrono::seconds(60)));
}

struct Spread {
  double median = 0, p99 = 0, longest = 0;
  size_t count = 0, over = 0;
};

Spread spread(std::vector<double> values, double limit) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.count = values.size();
  s.median = values[values.size() / 2];
  s.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
  s.longest = values.back();
  s.over = static_cast<size_t>(std::count_if(values.begin(), values.end(), [&](double v) { return v > limit; }));
  return s;
}

struct Frames {
  Spread work;            // frame start to the end of its rendering
  Spread intervals;       // between frames' starts
  double longest_at = 0;  // ms from the first frame to the longest interval's end
};

std::vector<double> numbers(const Result<Json>& list) {
  std::vector<double> out;
  if (list && list->is_array()) {
    for (const Json& v : *list) out.push_back(v.get<double>());
  }
  return out;
}

// Frames for `seconds`, recorded by the page itself. A frame's work ends
// when a message posted from its animation callback arrives: after the
// callbacks, style, layout and paint of that rendering update.
Frames record_frames(PageWorld& page, int seconds, const std::function<void()>& during) {
  EXPECT_TRUE(page.eval(
      "(() => { window.benchFrames = []; window.benchWork = []; window.benchUntil = performance.now() + " +
      std::to_string(seconds * 1000) +
      "; const channel = new MessageChannel(); const starts = [];"
      " channel.port1.onmessage = () => benchWork.push(performance.now() - starts.shift());"
      " requestAnimationFrame(function f(t) { benchFrames.push(t); starts.push(t); channel.port2.postMessage(0);"
      " if (t < benchUntil) requestAnimationFrame(f); }); return true; })()"));
  during();
  EXPECT_TRUE(page.wait_for("performance.now() > benchUntil + 100", std::chrono::seconds(seconds + 30)));
  const std::vector<double> times = numbers(page.eval("benchFrames"));
  std::vector<double> gaps;
  double longest = 0, longest_at = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    gaps.push_back(times[i] - times[i - 1]);
    if (gaps.back() > longest) {
      longest = gaps.back();
      longest_at = times[i] - times[0];
    }
  }
  return {spread(numbers(page.eval("benchWork")), 16.0), spread(gaps, 20.0), longest_at};
}

void print(const char* what, const Frames& f) {
  std::printf("%-34s work: frames=%zu median=%.1fms p99=%.1fms longest=%.1fms over-16ms=%zu\n", what, f.work.count,
              f.work.median, f.work.p99, f.work.longest, f.work.over);
  std::printf("%-34s intervals: median=%.1fms p99=%.1fms longest=%.1fms (ending at +%.0fms) over-20ms=%zu\n", "",
              f.intervals.median, f.intervals.p99, f.intervals.longest, f.longest_at, f.intervals.over);
}

Json progress(const std::string& id, const std::string& phase, uint64_t done, uint64_t total, uint64_t position) {
  return {{"module_id", id},
          {"downloaded", done},
          {"total", total},
          {"bytes_per_second", 3145728},
          {"eta_seconds", 30},
          {"phase", phase},
          {"resource_type", phase == "queued" ? "queue" : "tool"},
          {"resource_name", ""},
          {"resource_index", 0},
          {"resource_total", 0},
          {"queue_position", position}};
}

TEST(WebPageBench, CatalogueAndProgress) {
  PageWorld::Options options = PageWorld::signed_in(kUser);
  options.adjust_state = [](desktop::AppState& state) {
    state.neighbours.merge_runtime_status = [](const std::string&, Json&) {};
  };
  PageWorld page(options);
  page.platform().add_account({kUser, "secret", {{"is_admin", false}}, std::nullopt});
  page.platform().script("GET", "/api/v1/catalog?channel=stable", FakePlatform::json_reply(200, catalog(500)), 1);
  page.open();
  catalogue_drawn(page);  // the first load warms the web process up

  // Loads alternate between the two catalogues; the medians are compared.
  std::vector<double> large, small;
  for (int round = 0; round < 5; ++round) {
    reload_with(page, 10);
    small.push_back(catalogue_drawn(page));
    reload_with(page, 500);
    large.push_back(catalogue_drawn(page));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("catalogue drawn after load (median of 5): 500 tools %.1f ms, 10 tools %.1f ms (ratio %.2f)\n",
              median(large), median(small), median(large) / median(small));

  // The download's card shows its progress once before the measuring, so
  // that the frames measured are those of a download under way.
  const auto first = std::chrono::steady_clock::now();
  page.emit("tool-download-progress", progress("tool.0", "download", 0, 1ull << 32, 0));
  EXPECT_TRUE(page.wait_for("!document.querySelector(\"[data-module-id='tool.0'] .tool-progress\").hidden"));
  std::printf("first progress event to the card showing it: %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count());

  const Frames idle = record_frames(page, 10, [] {});
  // `module` gets the downloads; four tools wait behind it.
  auto events_to = [&page](const std::string& module) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    const Frames frames = record_frames(page, 10, [&] {
      std::thread emitter([&] {
        // 20 events every 10 ms: 2,000 a second.
        const auto start = std::chrono::steady_clock::now();
        for (int tick = 0; tick < 1000 && !stop; ++tick) {
          for (int i = 0; i < 20; ++i) {
            const uint64_t n = sent++;
            if (n % 100 == 0) {
              for (uint64_t q = 1; q <= 4; ++q) {
                (void)page.state().events->emit("tool-download-progress",
                                                progress("tool." + std::to_string(q), "queued", 0, 0, q));
              }
            } else {
              (void)page.state().events->emit("tool-download-progress",
                                              progress(module, "download", n * 4096, 1ull << 32, 0));
            }
          }
          std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (tick + 1)));
        }
      });
      page.until([&] { return sent.load() >= 20000; }, std::chrono::seconds(30));
      stop = true;
      emitter.join();
    });
    std::printf("events sent: %llu\n", static_cast<unsigned long long>(sent.load()));
    return frames;
  };
  // The reference: the same events for a tool the page has no card of
  // (the bridge and the batching alone).
  const Frames unseen = events_to("tool.none");
  const Frames busy = events_to("tool.0");
  print("frames, idle page:", idle);
  print("frames, events of no card:", unseen);
  print("frames, 2,000 progress events/s:", busy);
  std::printf("target: each frame's work under 16 ms under the events (p99 %.1f ms, longest %.1f ms): %s\n",
              busy.work.p99, busy.work.longest, busy.work.p99 < 16.0 ? "met" : "NOT met");
  EXPECT_TRUE(
      page.wait_for("document.querySelector(\"[data-module-id='tool.0'] .tool-progress\") && "
                    "!document.querySelector(\"[data-module-id='tool.0'] .tool-progress\").hidden"));
}

}  // namespace
}  // namespace tovik::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tovik::test::ShellEnvironment("1366x768x24"));
  return RUN_ALL_TESTS();
}
