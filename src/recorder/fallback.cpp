/*
 * Answers the recorder commands where nothing can record: support is false, status and microphone
 * changes give null, and listing sources, starting or stopping fail with one fixed text.
 */
#include "recorder/fallback.hpp"

namespace zell::recorder::fallback {

Answer rec_supported() {
  return boost::json::value(false);
}
Answer rec_sources() {
  return std::unexpected(std::string(UNSUPPORTED));
}
Answer rec_start() {
  return std::unexpected(std::string(UNSUPPORTED));
}
Answer rec_stop() {
  return std::unexpected(std::string(UNSUPPORTED));
}
Answer rec_status() {
  return boost::json::value(nullptr);
}
Answer rec_set_mic(bool) {
  return boost::json::value(nullptr);
}

}  // namespace zell::recorder::fallback
