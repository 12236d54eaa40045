// A token bucket: how many messages a socket may send now.
#pragma once

#include <algorithm>
#include <chrono>

namespace zell::relay {

// `rate` tokens a second up to `burst`; the rate and burst are the caller's,
// so that a socket keeps only the count and the time.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes one token (the bucket is full at its first use): false when none
  // is left after it, and the sender waits.
  bool take(double rate, double burst, Clock::time_point now) {
    fill(rate, burst, now);
    tokens_ -= 1;
    return tokens_ >= 1;
  }

  // Whether a token is there again.
  bool ready(double rate, double burst, Clock::time_point now) {
    fill(rate, burst, now);
    return tokens_ >= 1;
  }

 private:
  void fill(double rate, double burst, Clock::time_point now) {
    if (now > at_) {
      tokens_ = std::min(burst, tokens_ + rate * std::chrono::duration<double>(now - at_).count());
    }
    at_ = now;
  }

  double tokens_ = 0;
  Clock::time_point at_{};
};

}  // namespace zell::relay
