// zell-relay [--listen HOST:PORT] [--ice-servers JSON|@FILE] [--message-rate COUNT]
//   [--turn-url URL... --turn-secret @FILE [--turn-ttl SECONDS]] [--help] [--version]
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zell/embedded.hpp>
#include <zell/relay/options.hpp>
#include <zell/relay/relay.hpp>

namespace {

constexpr std::string_view version = ZELL_VERSION;

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

// The command line after the settings of the environment, so that it wins.
std::expected<zell::relay::Options, std::string> read_options(int argc, char** argv,
                                                              bool& from_environment) {
  const std::vector<std::string_view> given(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::vector<std::string> env = zell::relay::environment_arguments(given, std::getenv);
  from_environment = !env.empty();
  std::vector<std::string_view> args(env.begin(), env.end());
  args.insert(args.end(), given.begin(), given.end());
  return zell::relay::parse_options(args);
}

int run(int argc, char** argv) {
  // A reader that goes away must not end the relay.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor a hang-up: the relay has no settings to reload and no terminal to lose.
  std::signal(SIGHUP, SIG_IGN);
  bool from_environment = false;
  const auto options = read_options(argc, argv, from_environment);
  if (!options) {
    std::cerr << "zell-relay: " << options.error() << "\n";
    if (from_environment) std::cerr << "zell-relay: (ZELL_RELAY_* variables gave options too)\n";
    std::cerr << zell::relay::usage();
    return 2;
  }
  if (options->help) {
    std::cout << zell::relay::usage();
    return 0;
  }
  if (options->version) {
    std::cout << "zell-relay " << version << "\n";
    return 0;
  }

  std::optional<zell::relay::Turn> turn;
  if (!options->turn.urls.empty()) turn = options->turn;
  zell::relay::Settings settings;
  settings.message_rate = options->message_rate;
  zell::relay::Relay relay(settings, zell::embedded::generated(), options->ice_servers,
                           std::move(turn));
  const auto bound = relay.listen(options->host, options->port);
  if (!bound) {
    std::cerr << "zell-relay: " << bound.error() << "\n";
    return 1;
  }
  int stopped_by = 0;
  relay.stop_on_signals([&](int sig) { stopped_by = sig; });
  std::cout << "zell-relay " << version << " listening on "
            << zell::relay::http_url(bound->host, bound->port) << std::endl;
  relay.run();
  std::cout << "zell-relay stopped on " << signal_name(stopped_by) << std::endl;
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
