// The socket side: one HTTP connection, and the WebSocket it may become.
// Everything the protocol decides happens in the Registry; these classes only
// read, write and keep time.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <zell/relay/websocket.hpp>

#include "loop.hpp"

namespace zell::relay {

namespace beast = boost::beast;

class HttpSession : public std::enable_shared_from_this<HttpSession>, public Connection {
 public:
  HttpSession(boost::asio::ip::tcp::socket socket, Loop& loop);
  ~HttpSession();

  void start() { do_read(); }
  void shutdown() override;

 private:
  void do_read();
  void on_read(beast::error_code ec, std::size_t bytes);
  void on_write(beast::error_code ec, std::size_t bytes);
  void upgrade(const Request& request);
  void on_upgraded(beast::error_code ec, std::size_t bytes);

  beast::tcp_stream stream_;
  Loop& loop_;
  beast::flat_buffer buffer_;
  std::optional<beast::http::request_parser<beast::http::empty_body>> parser_;
  Response response_;
  std::string switching_;  // the 101 answer while it is written
  bool handed_over_ = false;
};

// One WebSocket after its upgrade. Reads land in the loop's shared buffer and
// are parsed from there; what the registry sends waits in a queue of shared
// frames, bounded by bytes, and the whole queue goes out in one gather write
// once the previous write has completed. Before its "join" the socket moves to
// the loop that keeps its room.
class WsSession : public std::enable_shared_from_this<WsSession>,
                  public Connection,
                  public Outbox,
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

 private:
  enum class State : std::uint8_t { open, closing, closed };

  bool on_text(std::string_view text) override;
  void on_ping(std::string_view payload) override;

  void read_now();
  void wait_readable();
  // False when reading must stop here: the socket moves or has closed.
  bool consume(std::span<char> data);
  void heard();

  void queue(Frame frame);
  void schedule_write();
  void write_now();
  void wait_writable();
  void written(std::size_t bytes);
  void drained();

  // The close handshake: the close frame after whatever frame is half
  // written, then the write side shut, then reading until the peer has gone.
  void close_with(std::uint16_t code);
  // Leaves the room and closes the socket at once.
  void abort();

  void finish_move();
  void arrive(Loop& target, int fd);

  Loop* loop_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  boost::asio::ip::tcp protocol_;
  State state_ = State::open;
  ws::Reader reader_;

  std::vector<Frame> queue_;
  std::size_t head_ = 0;          // first frame not yet fully written
  std::size_t head_written_ = 0;  // bytes of it already written
  std::size_t queued_bytes_ = 0;
  bool dirty_ = false;          // waits in the loop's list for its write
  bool waiting_write_ = false;  // the kernel's buffer was full
  bool behind_ = false;         // the queue overflowed; the close is on its way
  bool write_shut_ = false;

  Loop* moving_to_ = nullptr;
  std::string moving_room_;
  std::string leftover_;  // read behind the "join" that moves the socket

  Clock::time_point opened_;
  Clock::time_point heard_;
  Clock::time_point deadline_;  // of the ping's answer, or of the close handshake
  bool pinged_ = false;

  Member member_{*this};  // last: leaves its room before the rest goes
};

}  // namespace zell::relay
