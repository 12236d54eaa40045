// A shell started on the in-process backend.
#pragma once

#include <fake.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "app.hpp"

namespace zell::test {

struct FakeShell {
  std::shared_ptr<fw::fake::State> state = std::make_shared<fw::fake::State>();
  int status = -1;
  // The application after its loop: the shell keeps it, and it goes with the
  // shell (held by the state, which it holds in turn, it would never go).
  std::optional<fw::AppRef> app;

  int start() {
    state->keep_app = true;
    status = run_app(std::make_unique<fw::fake::Platform>(state));
    app = std::exchange(state->app, std::nullopt);
    return status;
  }
  fw::fake::Window* main() {
    auto it = state->windows.find("main");
    return it == state->windows.end() ? nullptr : it->second.get();
  }
};

}  // namespace zell::test
