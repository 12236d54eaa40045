// The listing of both media folders, newest first.
#pragma once

#include <boost/json/array.hpp>
#include <cstdint>
#include <fw/app.hpp>
#include <string>
#include <vector>

#include "files/folders.hpp"

namespace zell::files {

struct MediaEntry {
  std::string name;
  MediaKind kind;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // ms since 1970; 0 before it or when invalid
};

// Every listable file of both folders, newest first; never fails: whatever
// cannot be read is left out.
std::vector<MediaEntry> list_media(const fw::AppRef& app);
boost::json::array media_entries_json(const std::vector<MediaEntry>& entries);

// The command body; runs on the asynchronous run time.
void media_list(fw::Invocation request);

}  // namespace zell::files
