// What every connection of one event loop shares.
#pragma once

#include <unordered_set>
#include <vector>
#include <zell/relay/registry.hpp>
#include <zell/relay/settings.hpp>
#include <zell/relay/site.hpp>

namespace zell::relay {

class Connection {
 public:
  // Closes the socket at once; the pending operations then end the connection.
  virtual void shutdown() = 0;

 protected:
  ~Connection() = default;
};

// The open connections, so that stopping can close them all.
class Connections {
 public:
  void add(Connection& c) { live_.insert(&c); }
  void remove(Connection& c) { live_.erase(&c); }
  bool closing() const { return closing_; }

  void close_all() {
    closing_ = true;
    const std::vector<Connection*> all(live_.begin(), live_.end());
    for (Connection* c : all) c->shutdown();
  }

 private:
  std::unordered_set<Connection*> live_;
  bool closing_ = false;
};

struct Context {
  const Settings& settings;
  Registry& registry;
  const Site& site;
  Connections& connections;
};

}  // namespace zell::relay
