// What a later launch tells the running copy: its arguments and working folder.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "fw/platform.hpp"

namespace fw {

std::string instance_message(const std::vector<std::string>& args, std::string_view cwd) {
  boost::json::array list;
  // JSON carries UTF-8 only: other bytes become U+FFFD instead of spoiling the message.
  for (const auto& a : args) list.emplace_back(utf8_lossy(a));
  return boost::json::serialize(
      boost::json::object{{"args", std::move(list)}, {"cwd", utf8_lossy(cwd)}});
}

std::optional<InstanceMessage> parse_instance_message(std::string_view text) {
  if (text.size() > MAX_INSTANCE_MESSAGE) return std::nullopt;
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(text, ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  InstanceMessage message;
  const auto& obj = parsed.as_object();
  if (const auto* a = obj.if_contains("args"); a && a->is_array()) {
    for (const auto& v : a->as_array()) {
      if (v.is_string()) message.args.emplace_back(v.as_string());
    }
  }
  if (const auto* c = obj.if_contains("cwd"); c && c->is_string()) message.cwd = c->as_string();
  return message;
}

}  // namespace fw
