/*
 * Runs the relay as a set of loops, one thread for each, with the caller of run() driving the
 * first. Listeners accept on the first loop and deal the connections out in turn; a connection's
 * session is then created on its own loop. Stopping also starts on the first loop, which closes
 * the listeners and posts the order to the others. Once the threads have ended, drain() runs
 * whatever handlers are left. listen() and stop_on_signals() touch the first loop's objects
 * directly, so they belong before run() or on that loop's thread.
 */
#include <zell/relay/relay.hpp>

#include <sched.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <list>
#include <thread>
#include <vector>

#include "http_session.hpp"
#include "loop.hpp"
#include "ws_session.hpp"

namespace zell::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// After a failed accept (out of descriptors, say), wait before the next one
// instead of spinning.
constexpr std::chrono::milliseconds accept_pause{100};

// A configured number wins. Otherwise the CPUs this process may run on count, so one pinned to 2
// of 16 gets 2 loops. hardware_concurrency() may return 0, hence the floor of 1.
std::size_t loop_count(const Settings& s) {
  if (s.threads > 0) return s.threads;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Accepts on the first loop and hands each connection to the next loop in turn.
class Listener {
 public:
  // pause_ takes its executor from the member acceptor_, not the moved-from parameter, so
  // acceptor_ has to be declared before it.
  Listener(tcp::acceptor acceptor, const std::vector<std::unique_ptr<Loop>>& loops)
      : acceptor_(std::move(acceptor)), pause_(acceptor_.get_executor()), loops_(loops) {}

  void start() { do_accept(); }
  // Closing ends a pending accept, and the cancel ends a pending pause; either one would otherwise
  // lead to another accept.
  void close() {
    beast::error_code ec;
    acceptor_.close(ec);
    pause_.cancel();
  }

 private:
  // Picks the loop before the accept, so the new socket belongs to that loop's io_context from the
  // start. Three loops get connections in the order 0, 1, 2, 0; a failed accept uses up a turn
  // too.
  void do_accept() {
    Loop& loop = *loops_[next_];
    next_ = (next_ + 1) % loops_.size();
    acceptor_.async_accept(loop.io, [this, &loop](beast::error_code ec, tcp::socket socket) {
      // The is_open() check also covers a pause that had already run out when close() came: its
      // handler calls do_accept() on a closed acceptor, and that error must not start a new pause.
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        pause_.expires_after(accept_pause);
        pause_.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) do_accept();
        });
        return;
      }
      // This handler runs on the first loop. The post moves the rest to the chosen loop's thread,
      // where the session may enter that loop's connections.
      asio::post(loop.io, [&loop, socket = std::move(socket)]() mutable {
        // Returning here destroys the socket with the handler, which closes the connection.
        if (loop.connections.closing()) return;
        beast::error_code opt_ec;
        // Small frames should go out at once instead of waiting for earlier ones to be
        // acknowledged. The connection works without this, so an error is ignored.
        socket.set_option(tcp::no_delay(true), opt_ec);
        std::make_shared<HttpSession>(std::move(socket), loop)->start();
      });
      do_accept();
    });
  }

  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  const std::vector<std::unique_ptr<Loop>>& loops_;
  std::size_t next_ = 0;
};

}  // namespace

struct Relay::State {
  // placement is built from the settings member, not the parameter, and the loops receive the
  // vector while it is still being filled: when the first Loop is constructed it is empty.
  State(const Settings& s, const embedded::Tables& files, const boost::json::array& ice,
        std::optional<Turn> turn)
      : settings(s), site(files, ice, std::move(turn)), placement(loop_count(settings), settings) {
    const std::size_t n = placement.loops();
    loops.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      loops.push_back(std::make_unique<Loop>(loops, placement, settings, site));
  }

  Loop& first() { return *loops.front(); }

  // On the first loop: no more accepting, and every loop closes its connections.
  void stop_here() {
    // A signal and a stop() may both arrive; the second finds the work done.
    if (stopped) return;
    stopped = true;
    for (Listener& l : listeners) l.close();
    // A signal wait left pending would count as work and keep the first loop running.
    if (signals) {
      beast::error_code ec;
      signals->cancel(ec);
    }
    for (auto& loop : loops) {
      if (loop.get() == &first()) {
        loop->stop_now();
      } else {
        // The other loops are running on their own threads, so each has to close its connections
        // there.
        asio::post(loop->io, [l = loop.get()] { l->stop_now(); });
      }
    }
  }

  // With no thread running: whatever the loops still hold ends here, moves
  // between loops included.
  void drain() {
    // A handler run here may post to a loop already passed, as a session moving between loops
    // does. If loop 1 posts to loop 0 in the first pass, the second pass runs that handler and the
    // third finds nothing and ends. restart() is needed because run() does nothing on a context
    // that has stopped.
    for (bool busy = true; busy;) {
      busy = false;
      for (auto& loop : loops) {
        loop->stop_now();
        loop->io.restart();
        if (loop->io.run() > 0) busy = true;
      }
    }
  }

  // Settings, site and placement come first because the loops are constructed with them; they are
  // destroyed after the loops for the same reason.
  Settings settings;
  Site site;
  Placement placement;
  // Before the I/O objects below, which must go first.
  std::vector<std::unique_ptr<Loop>> loops;
  // A list, because pending accepts hold the address of their Listener, which must not change when
  // another is added.
  std::list<Listener> listeners;
  std::optional<asio::signal_set> signals;
  bool stopped = false;
};

Relay::Relay(const Settings& settings, const embedded::Tables& files,
             const boost::json::array& ice_servers, std::optional<Turn> turn)
    : state_(std::make_unique<State>(settings, files, ice_servers, std::move(turn))) {}

// Must not run while run() is active. Setting stopped first turns a stop_here() still waiting in
// the first loop into a no-op when drain() reaches it.
Relay::~Relay() {
  state_->stopped = true;
  for (Listener& l : state_->listeners) l.close();
  if (state_->signals) {
    beast::error_code ec;
    state_->signals->cancel(ec);
  }
  state_->drain();
}

// Opens, binds and starts one listener on the first address the host resolves to. The steps share
// ec: after one fails the rest are skipped, and its error goes into the message.
std::expected<Endpoint, std::string> Relay::listen(std::string_view host, std::uint16_t port) {
  const auto fail = [&](const beast::error_code& ec) {
    return std::unexpected("cannot listen on " + std::string(host) + ":" + std::to_string(port) +
                           ": " + ec.message());
  };
  asio::io_context& io = state_->first().io;
  beast::error_code ec;
  tcp::resolver resolver(io);
  const auto found = resolver.resolve(host, std::to_string(port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec);
  if (found.empty()) return fail(asio::error::host_not_found);
  const tcp::endpoint at = found.begin()->endpoint();

  tcp::acceptor acceptor(io);
  acceptor.open(at.protocol(), ec);
  // Lets a restarted relay bind its port while connections of the last run are still in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  // Asked of the system because port 0 means any free port, and the caller needs the one that was
  // chosen.
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return fail(ec);

  // Started only once it is in the list, since the accept handler keeps its address.
  state_->listeners.emplace_back(std::move(acceptor), state_->loops).start();
  return Endpoint{bound.address().to_string(), bound.port()};
}

// Waits for one signal. When the wait is cancelled by a stop, ec is set and on_signal is not
// called. The handler holds this Relay's address.
void Relay::stop_on_signals(std::function<void(int)> on_signal) {
  state_->signals.emplace(state_->first().io, SIGINT, SIGTERM);
  state_->signals->async_wait(
      [this, on_signal = std::move(on_signal)](beast::error_code ec, int sig) {
        if (ec) return;
        if (on_signal) on_signal(sig);
        state_->stop_here();
      });
}

// Blocks until all loops have run out. The others are joined before drain(), which needs all loops
// to itself.
void Relay::run() {
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < state_->loops.size(); ++i) {
    others.emplace_back([loop = state_->loops[i].get()] { loop->io.run(); });
  }
  state_->first().io.run();
  for (std::thread& t : others) t.join();
  state_->drain();
}

// May be called while the loops run: the counters are atomic, but they are read one after another,
// so the sum is no exact snapshot.
std::size_t Relay::rooms_moved() const {
  std::size_t moved = 0;
  for (const auto& loop : state_->loops) moved += loop->rooms_moved.load(std::memory_order_relaxed);
  return moved;
}

// Only posts, so it can be called from another thread, and it returns before anything has closed.
void Relay::stop() {
  asio::post(state_->first().io, [this] { state_->stop_here(); });
}

}  // namespace zell::relay
