// The gperf output, wrapped behind the table's find function.
#include <zell/embedded.hpp>

#include <cstring>

namespace zell::embedded {
#include "paths_lookup.inc"

const File* find_generated(std::string_view path);
std::span<const File> generated_files();

const File* find_generated(std::string_view path) {
  const PathSlot* slot = PathHash::lookup(path.data(), path.size());
  if (slot == nullptr) return nullptr;
  return &generated_files()[static_cast<std::size_t>(slot->index)];
}

}  // namespace zell::embedded
