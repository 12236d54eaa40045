// How a target reports a broken invariant: loudly, as a crash the fuzzer keeps.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace zell::fuzz {

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds) broken(what);
}

}  // namespace zell::fuzz
