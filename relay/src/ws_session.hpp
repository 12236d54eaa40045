// One WebSocket after its upgrade. Everything the protocol decides happens in
// the Registry; this class only reads, writes and keeps time.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <zell/relay/rate.hpp>
#include <zell/relay/websocket.hpp>

#include "loop.hpp"

namespace zell::relay {

// The loop's Poller watches the socket, and the session holds itself
// (`self_`) from start() until it closes. Reads land in the loop's shared
// buffer and are parsed from there; what the registry sends waits in a queue
// of shared frames, bounded by the bytes the kernel has not taken, and the
// whole queue goes out in one gather write. An idle socket holds no buffer.
// Before its "join" the socket moves to the loop that keeps its room, and it
// moves again, with the whole room, when that loop hands the room on.
//
// A socket whose queue passes Settings::busy_queue is written to at once, and
// whoever sends to it is not read again until it has taken the queue below
// the mark; a busy socket whose kernel takes nothing for Settings::send_stall
// is closed.
//
// A socket that sends text messages past Settings::message_rate is not read
// until its bucket has a token again, so that the kernel holds the sender
// back; one held back for Settings::flood_close on end is closed with 1008.
class WsSession : public std::enable_shared_from_this<WsSession>,
                  public Connection,
                  public Outbox,
                  private Poller::Watcher,
                  private ws::Reader::Sink {
 public:
  WsSession(boost::asio::ip::tcp::socket socket, Loop& loop);
  ~WsSession();

  // `early`: bytes the client sent right behind its upgrade request.
  void start(std::string early);
  void send(const Frame& frame) override;
  void shutdown() override { abort(); }
  void tick(Clock::time_point now) override;
  // The loop's turn to write what is queued.
  void flush();

  // Whether `loop` has the session now. A handler queued on a loop the
  // session has since left asks this first and touches nothing else.
  bool on(const Loop& loop) const { return owner_.load(std::memory_order_acquire) == &loop; }
  // Its room leaves this loop: the session stops here, and keeps its queue
  // and whatever it read ahead.
  void depart();
  // On the room's new loop, once the room is in its registry: watched there.
  // False when the loop is closing or cannot watch the socket.
  bool settle(Loop& loop);
  // Once every member has settled: writes what waits and reads on.
  void carry_on();
  // The loop's look at a socket held back past its rate.
  void wake(Clock::time_point now);

 private:
  enum class State : std::uint8_t { open, closing, closed };

  void on_ready(std::uint32_t events) override;
  bool on_text(std::string_view text) override;
  void on_ping(std::string_view payload) override;

  void read_now();
  // False when reading must stop here: the socket moves, waits for a busy
  // recipient or has closed.
  bool consume(std::span<char> data);
  void heard();
  // After a text message: false when the socket must wait for its rate.
  bool within_rate();
  void list_held_back();

  void queue(Frame frame);
  // Past the limit: the socket is closed at the next flush.
  bool over_limit();
  void schedule_write();
  void write_now();
  // The kernel's buffer is full: the poller says when it has room again.
  void wait_writable() { waiting_write_ = true; }
  void written(std::size_t bytes);
  void drained();

  // The socket reading now waits until this one is no longer busy.
  void hold_reader();
  // Those waiting for this socket are read again.
  void release_held();
  // A turn to read, after the handlers ready now; skipped if it leaves the loop.
  void read_later();

  // The close handshake: the close frame after whatever frame is half
  // written, then the write side shut, then reading until the peer has gone.
  void close_with(std::uint16_t code, std::string_view reason = {});
  // Leaves the room and closes the socket at once.
  void abort();

  // The session's loop, or none while it travels; `on()` sees the same.
  void belong_to(Loop* loop) {
    loop_ = loop;
    owner_.store(loop, std::memory_order_release);
  }
  void finish_move();
  // Hands the descriptor to `target` once `from`'s batch of events is done.
  void hand_over(Loop& from, Loop& target, int fd);
  void arrive(Loop& target, int fd);
  // Off the loop's poller and closed.
  void close_socket();
  // The loop lets go of the session once the handlers ready now have run.
  void let_go();

  Loop* loop_;  // null while the session is between loops
  std::atomic<Loop*> owner_;
  int fd_ = -1;
  std::shared_ptr<WsSession> self_;
  ws::Reader reader_;

  std::vector<Frame> queue_;  // allocated only while frames wait
  // Counts of frames and bytes below the send limit, which is far below 4 GiB.
  static constexpr std::uint32_t no_pong = UINT32_MAX;
  std::uint32_t pong_at_ = no_pong;  // where the answer to the latest ping waits
  std::uint32_t head_ = 0;           // first frame not yet fully written
  std::uint32_t head_written_ = 0;   // bytes of it already written
  std::uint32_t queued_bytes_ = 0;
  // Readers waiting for this one; allocated only while there are any.
  std::unique_ptr<std::vector<std::shared_ptr<WsSession>>> held_;
  std::uint16_t holds_ = 0;       // busy sockets this one waits for
  std::uint16_t unanswered_ = 0;  // pings folded into pong_
  State state_ = State::open;
  bool dirty_ = false;          // waits in the loop's list for its write
  bool waiting_write_ = false;  // the kernel's buffer was full
  bool busy_ = false;           // queue past the busy mark
  bool behind_ = false;         // past the limit or broken; the close is on its way
  bool write_shut_ = false;
  bool pinged_ = false;
  bool held_back_ = false;  // past its rate: not read until a token is back

  TokenBucket bucket_;
  Loop* listed_on_ = nullptr;       // the loop whose list of held-back sockets has it
  Clock::time_point over_since_{};  // held back since, with no pause in between

  // Held only while the socket moves or waits: the room it moves to, and
  // what was read behind the "join" that moves it or while it waits.
  struct Parked {
    std::string room;
    std::string rest;
  };
  Parked& parked();
  // The bytes read ahead, and the room of a move still to come stays parked.
  std::string take_rest();

  Loop* moving_to_ = nullptr;
  std::unique_ptr<Parked> parked_;

  Clock::time_point opened_;
  Clock::time_point heard_;
  Clock::time_point deadline_;  // of the ping's answer, or of the close handshake
  Clock::time_point progress_;  // while busy: when the kernel last took bytes

  Member member_{*this};  // last: leaves its room before the rest goes
};

}  // namespace zell::relay
