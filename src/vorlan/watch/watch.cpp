/*
 * Debouncing is driven by the caller: notify() only stores a clock reading, and a pending burst
 * fires only when a later poll() finds it quiet; the path filter shares no state with it.
 */
#include "vorlan/watch/watch.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>

namespace vorlan::watch {
namespace {

constexpr double NO_NOTIFY_YET = std::numeric_limits<double>::quiet_NaN();

constexpr std::array<std::string_view, 12> IGNORED_PATH_PARTS = {
    ".git", "node_modules", ".venv", "__pycache__", "dist", "build", ".scip-cache", ".build",
    "DerivedData", ".index-store", "IndexStore", ".swiftpm"};

}  // namespace

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Debouncer::Debouncer(double delay_seconds, std::function<void()> on_fire, Clock clock)
    : delay_(delay_seconds), on_fire_(std::move(on_fire)), clock_(std::move(clock)), last_notify_(NO_NOTIFY_YET) {}

void Debouncer::notify() { last_notify_.store(clock_()); }

bool Debouncer::poll() {
  // Loaded once, so a notify() landing during this call leaves its newer reading pending instead
  // of having it marked fired.
  const double last = last_notify_.load();
  if (std::isnan(last)) return false;
  if (fired_for_ && *fired_for_ == last) return false;
  // With a delay of 2 and a last reading of 10, a poll at 11.9 waits and one at 12 fires.
  if (clock_() - last < delay_) return false;
  fired_for_ = last;
  on_fire_();
  return true;
}

bool should_ignore_path(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    for (std::string_view name : IGNORED_PATH_PARTS)
      if (part == name) return true;
    // Tested after the comparison so that the last component counts too: "src/build" matches on
    // the second pass.
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace vorlan::watch
