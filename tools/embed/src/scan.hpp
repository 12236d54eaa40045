// Pure helpers of the generator, kept apart so tests can reach them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zell::embed {

bool is_script_module(std::string_view path);
bool is_html_path(std::string_view path);
std::string_view mime_of(std::string_view path);
// "'sha256-" + base64(SHA-256(bytes)) + "'"
std::string hash_source(std::string_view bytes);
// Bodies of the page's <script> elements that have no src attribute.
std::vector<std::string_view> inline_scripts(std::string_view html);

}  // namespace zell::embed
