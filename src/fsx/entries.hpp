#pragma once
// Looking at what stands in the file system without opening it. The names in
// a directory are fsx::list_dir_names (fsx.hpp).
#include <filesystem>

namespace qvl::fsx {

// What stands at a path, a link at its end not followed; Missing when
// nothing can be seen there (it does not exist or cannot be looked at).
enum class EntryKind { Missing, Regular, Directory, Link, Other };
EntryKind entry_kind(const std::filesystem::path& p) noexcept;

}  // namespace qvl::fsx
