#include <zell/relay/relay.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <list>

#include "context.hpp"
#include "sessions.hpp"

namespace zell::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// After a failed accept (out of descriptors, say), wait before the next one
// instead of spinning.
constexpr std::chrono::milliseconds accept_pause{100};

class Listener {
 public:
  Listener(asio::io_context& io, tcp::acceptor acceptor, Context& context)
      : acceptor_(std::move(acceptor)), pause_(io), context_(context) {}

  void start() { do_accept(); }
  void close() {
    beast::error_code ec;
    acceptor_.close(ec);
    pause_.cancel();
  }

 private:
  void do_accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        pause_.expires_after(accept_pause);
        pause_.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) do_accept();
        });
        return;
      }
      beast::error_code opt_ec;
      socket.set_option(tcp::no_delay(true), opt_ec);
      std::make_shared<HttpSession>(std::move(socket), context_)->start();
      do_accept();
    });
  }

  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  Context& context_;
};

}  // namespace

struct Relay::State {
  State(const Settings& s, const embedded::Tables& files, const boost::json::array& ice)
      : settings(s), registry(settings), site(files, ice) {}

  void stop_now() {
    if (stopped) return;
    stopped = true;
    for (Listener& l : listeners) l.close();
    if (signals) {
      beast::error_code ec;
      signals->cancel(ec);
    }
    connections.close_all();
  }

  // Declared first: every I/O object below must go before it.
  asio::io_context io{1};
  Settings settings;
  Registry registry;
  Site site;
  Connections connections;
  Context context{settings, registry, site, connections};
  std::list<Listener> listeners;
  std::optional<asio::signal_set> signals;
  bool stopped = false;
};

Relay::Relay(const Settings& settings, const embedded::Tables& files,
             const boost::json::array& ice_servers)
    : state_(std::make_unique<State>(settings, files, ice_servers)) {}

Relay::~Relay() {
  state_->stop_now();
  state_->io.restart();
  state_->io.run();
}

std::expected<Endpoint, std::string> Relay::listen(std::string_view host, std::uint16_t port) {
  const auto fail = [&](const beast::error_code& ec) {
    return std::unexpected("cannot listen on " + std::string(host) + ":" + std::to_string(port) +
                           ": " + ec.message());
  };
  beast::error_code ec;
  tcp::resolver resolver(state_->io);
  const auto found = resolver.resolve(host, std::to_string(port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec);
  if (found.empty()) return fail(asio::error::host_not_found);
  const tcp::endpoint at = found.begin()->endpoint();

  tcp::acceptor acceptor(state_->io);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return fail(ec);

  state_->listeners.emplace_back(state_->io, std::move(acceptor), state_->context).start();
  return Endpoint{bound.address().to_string(), bound.port()};
}

void Relay::stop_on_signals() {
  state_->signals.emplace(state_->io, SIGINT, SIGTERM);
  state_->signals->async_wait([this](beast::error_code ec, int) {
    if (!ec) state_->stop_now();
  });
}

void Relay::run() {
  state_->io.run();
}

void Relay::stop() {
  asio::post(state_->io, [this] { state_->stop_now(); });
}

}  // namespace zell::relay
