// The relay server: one port for "/ws", "/config.json" and the front end.
#pragma once

#include <boost/json/array.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <zell/embedded.hpp>
#include <zell/relay/settings.hpp>
#include <zell/relay/turn.hpp>

namespace zell::relay {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// One event loop per thread (Settings::threads), each keeping its own rooms;
// a busy loop hands rooms to a less busy one.
// listen(), stop_on_signals() and run() belong to the thread that calls run(),
// which runs the first loop itself; stop() may come from any thread.
class Relay {
 public:
  Relay(const Settings& settings, const embedded::Tables& files,
        const boost::json::array& ice_servers, std::optional<Turn> turn = std::nullopt);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  // Closes whatever is still open; run() must have returned.
  ~Relay();

  // Binds HOST:PORT (port 0: any free port) and starts accepting; the address
  // actually bound, or why not.
  std::expected<Endpoint, std::string> listen(std::string_view host, std::uint16_t port);
  // SIGINT and SIGTERM stop the relay; `on_signal` learns which one came.
  void stop_on_signals(std::function<void(int)> on_signal = {});
  // Serves until stop(), then returns once every connection of every loop has
  // closed.
  void run();
  void stop();
  // Rooms handed from a busy loop to another so far; any thread.
  std::size_t rooms_moved() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zell::relay
