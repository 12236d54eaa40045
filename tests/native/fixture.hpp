// A shell started on the in-process backend.
#pragma once

#include <fake.hpp>
#include <memory>

#include "app.hpp"

namespace zell::test {

struct FakeShell {
  std::shared_ptr<fw::fake::State> state = std::make_shared<fw::fake::State>();
  int status = -1;

  int start() {
    status = run_app(std::make_unique<fw::fake::Platform>(state));
    return status;
  }
  fw::fake::Window* main() {
    auto it = state->windows.find("main");
    return it == state->windows.end() ? nullptr : it->second.get();
  }
};

}  // namespace zell::test
