/*
 * Builds an outgoing WebSocket message as one heap block: the Block, then the frame head, then the
 * payload pieces joined in order. A separate copy of those bytes comes from alone(), which
 * allocates a fresh block.
 */
#include <cstring>
#include <new>
#include <zell/relay/frame.hpp>
#include <zell/relay/websocket.hpp>

namespace zell::relay {

Frame::Frame(std::string_view payload, Kind kind) : Frame(kind, {payload}) {}

Frame Frame::text_of(std::initializer_list<std::string_view> pieces) {
  return Frame(Kind::text, pieces);
}

Frame::Frame(Kind kind, std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  unsigned char head[ws::max_header];
  // The head's length depends on the payload's, so sizes are summed first: "hel" and "lo" give 5,
  // a 2-byte head and 7 bytes behind the Block.
  const std::size_t head_size = ws::write_header(static_cast<ws::Opcode>(kind), size, head);
  block_ = allocate(head_size, size);
  char* at = block_->bytes();
  std::memcpy(at, head, head_size);
  at += head_size;
  for (const std::string_view piece : pieces) {
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (piece.empty()) continue;
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
}

Frame Frame::alone() const {
  const std::string_view bytes = wire();
  Block* block = allocate(block_->head, block_->size);
  std::memcpy(block->bytes(), bytes.data(), bytes.size());
  return Frame(block);
}

Frame::Block* Frame::allocate(std::size_t head, std::size_t size) {
  void* memory = ::operator new(sizeof(Block) + head + size);
  return new (memory) Block{1, size, head};
}

void Frame::release(Block* block) noexcept {
  block->~Block();
  ::operator delete(block);
}

}  // namespace zell::relay
