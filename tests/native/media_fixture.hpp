// A shell on the in-process backend whose user folders are real temporary folders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "fixture.hpp"

namespace zell::test {

namespace fs = std::filesystem;

// Owns a fresh folder for the life of the object and removes it with everything in it.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zell-native-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs the string's own writable
    // buffer; path is taken afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, as a throw from a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces existing content. The length comes from the view, so NUL bytes are written too.
inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Member order matters: home comes first because the three paths are built from it, and it is
// destroyed last, after the shell that uses the folders.
struct MediaShell : ::testing::Test {
  TempDir home;
  FakeShell shell;
  fs::path videos = home.path / "Videos";
  fs::path pictures = home.path / "Pictures";
  fs::path downloads = home.path / "Downloads";

  void SetUp() override {
    // Set before start(), and as paths alone: none of the folders exists until a test or a command
    // creates it.
    shell.state->folders = {{fw::UserFolder::Videos, videos},
                            {fw::UserFolder::Pictures, pictures},
                            {fw::UserFolder::Downloads, downloads}};
    ASSERT_EQ(shell.start(), 0);
  }

  fs::path video_dir() const { return videos / "zell chat"; }
  fs::path picture_dir() const { return pictures / "zell chat"; }
  fw::AppRef app() { return shell.state->host->app_ref(); }

  fw::fake::Answer call(std::string command, fw::RequestBody body = boost::json::object{}) {
    return fw::fake::invoke(*shell.state, std::move(command), std::move(body));
  }
  // Sends the body as raw bytes and the arguments as headers, the form media_write expects. Unless
  // told otherwise it replaces the file.
  fw::fake::Answer write(std::string_view kind, std::string_view name, std::string body,
                         std::string_view append = "0") {
    return call("media_write", fw::RawRequest{std::move(body),
                                              {{"x-kind", std::string(kind)},
                                               {"x-name", std::string(name)},
                                               {"x-append", std::string(append)}}});
  }
};

inline boost::json::value text(std::string_view s) {
  return boost::json::value(boost::json::string(s));
}

}  // namespace zell::test
