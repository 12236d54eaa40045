// The embedded-file service: lookup order, and the policy on HTML only.
#include "core.hpp"

namespace fw {

// Adds the script sources to the first script-src directive and rejoins the policy with "; ". With
// the source 'sha256-x', "default-src 'self';script-src 'self'" becomes "default-src 'self';
// script-src 'self' 'sha256-x'". A policy without script-src gains no sources.
std::string policy_with_scripts(std::string_view policy,
                                const std::vector<std::string_view>& sources) {
  std::string out;
  std::size_t pos = 0;
  bool added = false;
  while (pos <= policy.size()) {
    std::size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(pos, end - pos);
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    if (!out.empty()) out += "; ";
    out += directive;
    // The trailing space keeps "script-src-elem" from matching.
    if (!added && (directive == "script-src" || directive.starts_with("script-src "))) {
      for (auto s : sources) {
        out += ' ';
        out += s;
      }
      added = true;
    }
    // Steps past the semicolon; after the last directive this is size + 1, which ends the loop.
    pos = end + 1;
  }
  return out;
}

std::expected<ServedFile, std::string> serve_embedded(const EmbeddedContext& context,
                                                      std::string_view target) {
  if (context.assets == nullptr) return std::unexpected("no embedded files");
  const auto* file = zell::embedded::resolve(*context.assets, target);
  if (file == nullptr) return std::unexpected("no embedded index.html");
  auto body = zell::embedded::decompress(*file);
  if (!body) return std::unexpected(body.error());
  ServedFile out{std::string(file->path), std::string(file->mime), std::move(*body), {}};
  if (zell::embedded::is_html(*file)) {
    std::vector<std::string_view> sources(context.assets->script_hashes.begin(),
                                          context.assets->script_hashes.end());
    // Looked up by the path of the file that was found, not by the requested target, which may
    // differ. For files other than HTML, csp stays empty.
    for (auto s : zell::embedded::page_sources(*context.assets, file->path)) sources.push_back(s);
    out.csp = policy_with_scripts(context.config.csp, sources);
  }
  return out;
}

}  // namespace fw
