// What the room logic hands to the write path.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zell::relay {

// One outgoing text message, serialised once and shared by every recipient.
class Frame {
 public:
  explicit Frame(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  std::string_view text() const { return *text_; }
  std::size_t size() const { return text_->size(); }

 private:
  std::shared_ptr<const std::string> text_;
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
