#pragma once
// Looking at what stands in the file system without opening it: the kind of
// entry at a path and the names in a directory.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace qvl::fsx {

// What stands at a path, a link at its end not followed; Missing when
// nothing can be seen there (it does not exist or cannot be looked at).
enum class EntryKind { Missing, Regular, Directory, Link, Other };
EntryKind entry_kind(const std::filesystem::path& p) noexcept;

// The names in a directory, "." and ".." left out, in the order read; the
// errno of a directory that cannot be opened or read (ENOENT when missing).
platform::IoResult<std::vector<std::string>> list_dir_names(const std::filesystem::path& dir);

}  // namespace qvl::fsx
