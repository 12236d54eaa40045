// Which loop keeps each room, and how busy each loop is. Rooms go to as few
// loops as keep up with them: a loop that is busy often enough seldom sleeps,
// and waking a sleeping CPU costs a message more than the relay's own work.
// A loop that gets too busy hands some of its rooms to the least busy one.
// Shared by all loops; a room's entry changes only on the loop that keeps it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <zell/relay/registry.hpp>
#include <zell/relay/settings.hpp>

namespace zell::relay {

class Placement {
 public:
  using Clock = std::chrono::steady_clock;

  Placement(std::size_t loops, const Settings& settings);
  std::size_t loops() const { return loops_; }

  struct Home {
    std::size_t loop;
    // On its way to that loop: a join there waits behind it.
    bool arriving = false;
  };
  // The loop that keeps `room`. A room no loop keeps yet goes to the first
  // loop that keeps up, or to the least busy one when none does.
  Home home(std::string_view room);
  // The room's last member left it on `loop`.
  void ended(std::string_view room, std::size_t loop);
  // The room leaves for `to`. `hand_over` posts it there; joins that learn
  // the new home come behind it.
  template <class F>
  void move(std::string_view room, std::size_t to, F&& hand_over) {
    const std::lock_guard lock(mutex_);
    Home& home = rooms_[std::string(room)];
    home = {to, true};
    hand_over();
  }
  // The room has arrived on its loop.
  void arrived(std::string_view room);

  // A loop's own share of busy time, in thousandths, as it measured it.
  void report(std::size_t loop, unsigned thousandths, Clock::time_point now);
  // Rooms were handed to `loop`: counted as busy until it measures again.
  void expect(std::size_t loop, unsigned thousandths);
  // 0 for a loop that has not measured lately: it has had nothing to do.
  unsigned load(std::size_t loop, Clock::time_point now) const;
  // The least busy loop but `except`.
  std::size_t least_busy(std::size_t except, Clock::time_point now) const;

 private:
  struct alignas(64) Load {
    std::atomic<unsigned> thousandths{0};
    std::atomic<Clock::rep> at{0};
  };

  std::size_t fresh_home(Clock::time_point now) const;

  const std::size_t loops_;
  const Settings& settings_;
  const std::unique_ptr<Load[]> loads_;
  std::mutex mutex_;
  ByRoomId<Home> rooms_;
};

}  // namespace zell::relay
