// What the room logic hands to the write path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace zell::relay {

// One outgoing WebSocket message, built once (header and payload, exactly as
// it goes on the wire) and shared by every recipient. Copies share the bytes
// through a count that is not atomic: a frame and its copies stay on the
// event loop that made them.
class Frame {
 public:
  enum class Kind : std::uint8_t { text = 0x1, close = 0x8, ping = 0x9, pong = 0xA };

  explicit Frame(std::string_view payload, Kind kind = Kind::text);
  // A text frame of the pieces one after another, copied once.
  static Frame text_of(std::initializer_list<std::string_view> pieces);
  Frame(const Frame& other) noexcept : block_(other.block_) { ++block_->refs; }
  Frame(Frame&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Frame& operator=(Frame other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~Frame() {
    if (block_ && --block_->refs == 0) release(block_);
  }

  // The payload: for a text frame the message itself.
  std::string_view text() const { return {block_->bytes() + block_->head, block_->size}; }
  std::size_t size() const { return block_->size; }
  // Header and payload.
  std::string_view wire() const { return {block_->bytes(), block_->head + block_->size}; }
  // The same frame with bytes and a count of its own, for one that leaves
  // its loop while copies of it stay behind.
  Frame alone() const;

 private:
  // One allocation: the count, then the frame's bytes.
  struct Block {
    std::size_t refs;
    std::size_t size;
    std::size_t head;
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
  };
  // The block with its count at one; the caller writes the bytes.
  static Block* allocate(std::size_t head, std::size_t size);
  static void release(Block* block) noexcept;
  Frame(Kind kind, std::initializer_list<std::string_view> pieces);
  explicit Frame(Block* block) : block_(block) {}

  Block* block_;
};

// The write side of one socket as the room logic sees it. The registry calls
// send() while it walks a room, so an implementation must not call back into
// the registry from inside it (a socket that has to close defers that).
class Outbox {
 public:
  virtual void send(const Frame& frame) = 0;

 protected:
  ~Outbox() = default;
};

}  // namespace zell::relay
