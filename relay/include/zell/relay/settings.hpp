// Every limit of the relay in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace zell::relay {

struct Settings {
  // Event loops, one thread each; 0: one per CPU this process may run on.
  // Every room lives on one loop, and a socket moves there with its "join".
  std::size_t threads = 0;

  // HTTP: a request's headers must arrive within this time, on a fresh
  // connection and between keep-alive requests alike.
  std::chrono::milliseconds header_timeout{10'000};
  // HTTP: time allowed to write one answer.
  std::chrono::milliseconds response_timeout{30'000};
  std::size_t max_header_bytes = 8 * 1024;

  // WebSocket: the opening and closing handshakes.
  std::chrono::milliseconds handshake_timeout{10'000};
  // A socket that has not joined a room this long after the upgrade is closed.
  std::chrono::milliseconds join_timeout{10'000};
  // A ping goes out at this pace; a socket that sends nothing, not even the
  // pong, within one more interval is closed.
  std::chrono::milliseconds ping_interval{30'000};
  // Largest message accepted from a client; a larger one closes with 1009.
  std::size_t max_message = 64 * 1024;
  // Bytes waiting to be written to one socket; past this it is closed.
  std::size_t max_send_queue = 1024 * 1024;

  // Rooms.
  std::size_t room_capacity = 16;
  std::size_t max_room_id = 64;  // characters of base64url
  // Recent relay ids each room remembers so that none is handed out twice.
  std::size_t remembered_ids = 1024;
};

}  // namespace zell::relay
