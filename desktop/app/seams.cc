/*
 * Gives the default behaviour behind the seams: canonical JSON text for event payloads, the
 * system's clocks and sleep, and a signed addition that stops at its limits.
 */
#include "desktop/app/seams.h"

#include <limits>
#include <thread>

#include "base/json/writer.h"

namespace tovik::desktop {

EventPayload::EventPayload(const json::Json& value) : text_(json::canonical(value)) {}

uint64_t Clock::unix_seconds() const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

std::chrono::steady_clock::time_point Clock::steady_now() const { return std::chrono::steady_clock::now(); }

void Clock::sleep_for(std::chrono::milliseconds duration) const { std::this_thread::sleep_for(duration); }

int64_t saturating_add(uint64_t now, int64_t delta) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Capped before the cast, since a larger value would turn negative. For example, 100 with delta
  // -150 gives -50, while the largest value plus 1 stays there.
  const int64_t base = now > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(now);
  int64_t sum = 0;
  if (__builtin_add_overflow(base, delta, &sum)) return delta > 0 ? kMax : std::numeric_limits<int64_t>::min();
  return sum;
}

}  // namespace tovik::desktop
