#pragma once

// The one flow of the default-file writers (header only; each writer is its
// own module): write a new file only where nothing of that name exists.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/visibility.hpp"
#include "quarvo/console.hpp"
#include "quarvo/logger.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::config::detail {

// Returns at once when anything (a file, a folder, a link) exists at `path`;
// a failing existence test throws. Otherwise writes the text `make_text()`
// gives to a new file there and prints "\nCreated <path>" in green; any
// failure from here on is logged as a warning and not raised.
template <class MakeText>
void seed_file(const std::filesystem::path& path, MakeText make_text) {
  if (std::filesystem::exists(std::filesystem::symlink_status(path))) {
    return;
  }
  try {
    const std::string text = make_text();
    // "x": never replaces a file that appeared meanwhile, nor follows a link.
    std::FILE* f = std::fopen(path.c_str(), "wx");
    bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    int err = errno;
    if (f && std::fclose(f) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) throw std::system_error(err, std::generic_category());
    cout("\nCreated " + path.string(), "green");
  } catch (const std::exception& e) {
    logger::root()->warn("Failed to create {}: {}", path.string(), e.what());
  }
}

}  // namespace quarvo::config::detail

QUARVO_EXPORT_END
