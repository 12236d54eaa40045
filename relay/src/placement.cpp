/*
 * Assigns rooms to loops and keeps a rough load figure for the loops. home looks a room up or
 * places it, move marks it as arriving elsewhere, arrived clears that mark and ended drops the
 * entry. The room map is guarded by mutex_, while the load figures are atomics used without it.
 */
#include "placement.hpp"

namespace zell::relay {

Placement::Placement(std::size_t loops, const Settings& settings)
    : loops_(loops), settings_(settings), loads_(new Load[loops]) {}

Placement::Home Placement::home(std::string_view room) {
  const std::lock_guard lock(mutex_);
  if (const auto it = rooms_.find(room); it != rooms_.end()) return it->second;
  // Chosen and stored under one lock, so that two first joins at once get the same loop.
  const Home home{fresh_home(Clock::now())};
  rooms_.emplace(std::string(room), home);
  return home;
}

void Placement::ended(std::string_view room, std::size_t loop) {
  const std::lock_guard lock(mutex_);
  const auto it = rooms_.find(room);
  // A room already on its way elsewhere keeps its entry.
  if (it != rooms_.end() && it->second.loop == loop && !it->second.arriving) rooms_.erase(it);
}

void Placement::arrived(std::string_view room) {
  const std::lock_guard lock(mutex_);
  if (const auto it = rooms_.find(room); it != rooms_.end()) it->second.arriving = false;
}

void Placement::report(std::size_t loop, unsigned thousandths, Clock::time_point now) {
  loads_[loop].thousandths.store(thousandths, std::memory_order_relaxed);
  loads_[loop].at.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

void Placement::expect(std::size_t loop, unsigned thousandths) {
  Load& load = loads_[loop];
  const unsigned now = load.thousandths.load(std::memory_order_relaxed);
  // Capped at 1000, fully busy: 900 plus 300 gives 1000.
  load.thousandths.store(std::min(1000u, now + thousandths), std::memory_order_relaxed);
  // The fresh time keeps load from treating the estimate as stale and returning 0.
  load.at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

unsigned Placement::load(std::size_t loop, Clock::time_point now) const {
  const Load& load = loads_[loop];
  const Clock::time_point at{Clock::duration(load.at.load(std::memory_order_relaxed))};
  // A loop with work measures at every look; one that has not is idle.
  if (now - at > 4 * settings_.load_look) return 0;
  return load.thousandths.load(std::memory_order_relaxed);
}

std::size_t Placement::least_busy(std::size_t except, Clock::time_point now) const {
  // except also stands for "none found yet", and is returned when there is no other loop.
  std::size_t best = except;
  unsigned best_load = 0;
  for (std::size_t i = 0; i < loops_; ++i) {
    if (i == except) continue;
    const unsigned l = load(i, now);
    if (best == except || l < best_load) {
      best = i;
      best_load = l;
    }
  }
  return best;
}

std::size_t Placement::fresh_home(Clock::time_point now) const {
  std::size_t best = 0;
  // Above full load, so a fully busy loop can still be picked.
  unsigned best_load = 1001;
  for (std::size_t i = 0; i < loops_; ++i) {
    const unsigned l = load(i, now);
    // The first loop under the limit wins, even if a later one is idler.
    if (l < settings_.spread_above) return i;
    if (l < best_load) {
      best = i;
      best_load = l;
    }
  }
  return best;
}

}  // namespace zell::relay
