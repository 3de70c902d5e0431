// One durable append to a shared file: open, exclusive advisory lock, write,
// flush and sync to disk, unlock, close. Blocking.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace k418 {

// Appends `row` to the file at `path`. When the file is empty (just created,
// or emptied by someone else) `header` goes first, decided under the lock so
// that two writers never both write it. The file's folder is created with its
// parents when missing. A failure to lock or to sync is ignored. Returns the
// failure's text when the row could not be written.
std::optional<std::string> append_with_header(const std::filesystem::path& path,
                                              std::string_view header, std::string_view row);

}  // namespace k418
