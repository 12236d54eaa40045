// The built-in application configuration.
#pragma once

#include <fw/context.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <zell/embedded.hpp>

namespace zell {

inline constexpr std::string_view PRODUCT_NAME = "zell chat";
inline constexpr std::string_view PACKAGE_NAME = "zell-chat";
inline constexpr std::string_view VERSION = "0.5.0";
inline constexpr std::string_view IDENTIFIER = "vave.zell.desktop";
inline constexpr std::string_view LINK_SCHEME = "zell-chat";
inline constexpr std::string_view MAIN_WINDOW = "main";

// The policy's directives in order: name and sources.
using Directive = std::pair<std::string_view, std::vector<std::string_view>>;
const std::vector<Directive>& policy_directives();
// The directives joined: "name src src; name src ...".
std::string policy_text();

fw::EmbeddedContext build_embedded_context(const embedded::Tables& files);

}  // namespace zell
