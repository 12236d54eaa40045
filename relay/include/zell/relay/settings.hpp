// Every limit of the relay in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace zell::relay {

struct Settings {
  // Event loops, one thread each; 0: one per CPU this process may run on.
  // Every room lives on one loop, and a socket moves there with its "join".
  std::size_t threads = 0;
  // Rooms go to as few loops as keep up. A new room goes to the first loop
  // busy less than `spread_above` thousandths of the time; a loop busier than
  // that hands rooms to the least busy loop when that one is below
  // `spread_below`. Each busy loop measures itself every `load_look`.
  unsigned spread_above = 750;
  unsigned spread_below = 400;
  std::chrono::milliseconds load_look{20};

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
  // Bytes waiting for one socket that the kernel has not taken; past this it
  // is closed.
  std::size_t max_send_queue = 2 * 1024 * 1024;
  // Past this many waiting bytes a socket is written to at once, in the middle
  // of reading, and whoever sends to it is not read again until it has taken
  // them below this mark.
  std::size_t busy_queue = 256 * 1024;
  // A busy socket whose kernel takes nothing for this long does not read: it
  // is closed, and those who wait for it are read again.
  std::chrono::milliseconds send_stall{2'000};
  // Pings answered by one pong that has not gone yet, because the kernel takes
  // nothing; one more closes the socket, which sends and does not read.
  std::size_t max_unanswered_pings = 64;

  // Text messages a socket may send: `message_rate` a second on average and
  // `message_burst` at once; 0: no limit. A page sends a few a second (typing
  // every 3 s, a pointer 20 times a second, a ping per pong), its bursts are
  // a history hand-over (at most 100 frames) and a call's set-up with 15
  // others (an offer or answer and some 10 candidates each: about 300), and
  // the payloads kept over a reconnection. A socket past its rate is not read
  // until it is back within it; one held back for `flood_close` on end is
  // closed with 1008.
  unsigned message_rate = 100;
  unsigned message_burst = 500;
  std::chrono::milliseconds flood_close{30'000};

  // Rooms.
  std::size_t room_capacity = 16;
  std::size_t max_room_id = 64;  // characters of base64url
  // Recent relay ids each room remembers so that none is handed out twice.
  std::size_t remembered_ids = 1024;
};

}  // namespace zell::relay
