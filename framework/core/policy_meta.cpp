// The security policy as a <meta> element of the document's head, for
// backends whose scheme replies cannot carry response headers.
#include <cctype>

#include "fw/platform.hpp"

namespace fw {

namespace {

std::string html_attr(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// A start tag `name` at `at`, in any case: "<head>", "<head ...>", not "<header>".
bool start_tag(std::string_view html, std::size_t at, std::string_view name) {
  if (html.size() - at < name.size() + 1 || html[at] != '<') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(html[at + 1 + i])) != name[i]) return false;
  }
  const std::size_t next = at + 1 + name.size();
  return next == html.size() || html_space(html[next]) || html[next] == '/' || html[next] == '>';
}

// Just past the '>' that ends the tag opened at `at`; a quoted attribute
// value may hold '>'. npos when the tag never ends.
std::size_t tag_end(std::string_view html, std::size_t at) {
  for (std::size_t i = at + 1; i < html.size(); ++i) {
    if (html[i] == '>') return i + 1;
    if (html[i] != '=') continue;
    std::size_t v = i + 1;
    while (v < html.size() && html_space(html[v])) ++v;
    if (v < html.size() && (html[v] == '"' || html[v] == '\'')) {
      const std::size_t close = html.find(html[v], v + 1);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close;
    } else {
      i = v - 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// The head begins after the byte-order mark, white space, comments, the
// doctype and the <html> start tag; a <head> start tag there opens it, and
// anything else opens it by itself, as the HTML parser does. The policy only
// counts inside the head, so it never goes into a comment, an attribute or
// another element such as <header>.
std::size_t policy_meta_position(std::string_view html) {
  std::size_t at = html.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (;;) {
    while (at < html.size() && html_space(html[at])) ++at;
    const std::string_view rest = html.substr(at);
    std::size_t end = std::string_view::npos;
    if (rest.starts_with("<!--")) {
      end = html.find("-->", at + 4);
      if (end != std::string_view::npos) end += 3;
    } else if (rest.starts_with("<!") || rest.starts_with("<?")) {
      end = html.find('>', at);
      if (end != std::string_view::npos) end += 1;
    } else if (start_tag(html, at, "html")) {
      end = tag_end(html, at);
    } else if (start_tag(html, at, "head")) {
      end = tag_end(html, at);
      return end == std::string_view::npos ? at : end;
    } else {
      return at;
    }
    if (end == std::string_view::npos) return at;
    at = end;
  }
}

std::string with_policy_meta(std::string html, std::string_view csp) {
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + html_attr(csp) + "\">";
  return html.insert(policy_meta_position(html), meta);
}

}  // namespace fw
