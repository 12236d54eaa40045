#include <cstring>
#include <new>
#include <zell/relay/frame.hpp>
#include <zell/relay/websocket.hpp>

namespace zell::relay {

Frame::Frame(std::string_view payload, Kind kind) {
  unsigned char head[ws::max_header];
  const std::size_t head_size =
      ws::write_header(static_cast<ws::Opcode>(kind), payload.size(), head);
  void* memory = ::operator new(sizeof(Block) + head_size + payload.size());
  block_ = new (memory) Block{1, payload.size(), head_size};
  std::memcpy(block_->bytes(), head, head_size);
  if (!payload.empty()) std::memcpy(block_->bytes() + head_size, payload.data(), payload.size());
}

void Frame::release(Block* block) noexcept {
  block->~Block();
  ::operator delete(block);
}

}  // namespace zell::relay
