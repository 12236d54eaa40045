// zell-relay [--listen HOST:PORT] [--ice-servers JSON|@FILE] [--help]
#include <csignal>
#include <exception>
#include <iostream>
#include <string_view>
#include <vector>
#include <zell/embedded.hpp>
#include <zell/relay/options.hpp>
#include <zell/relay/relay.hpp>

namespace {

int run(int argc, char** argv) {
  // A reader that goes away must not end the relay.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto options = zell::relay::parse_options(args);
  if (!options) {
    std::cerr << "zell-relay: " << options.error() << "\n" << zell::relay::usage();
    return 2;
  }
  if (options->help) {
    std::cout << zell::relay::usage();
    return 0;
  }

  zell::relay::Relay relay(zell::relay::Settings{}, zell::embedded::generated(),
                           options->ice_servers);
  const auto bound = relay.listen(options->host, options->port);
  if (!bound) {
    std::cerr << "zell-relay: " << bound.error() << "\n";
    return 1;
  }
  relay.stop_on_signals();
  std::cout << "zell-relay listening on " << zell::relay::http_url(bound->host, bound->port)
            << std::endl;
  relay.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "zell-relay: " << e.what() << "\n";
    return 1;
  }
}
