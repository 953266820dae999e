/*
 * Classifies a path by one lstat call, so a link is reported as itself, and turns any failed look
 * into Missing.
 */
#include "fsx/entries.hpp"

#include <sys/stat.h>

namespace qvl::fsx {

EntryKind entry_kind(const std::filesystem::path& p) noexcept {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return EntryKind::Missing;
    if (S_ISREG(st.st_mode)) return EntryKind::Regular;
    if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
    if (S_ISLNK(st.st_mode)) return EntryKind::Link;
    return EntryKind::Other;
}

}  // namespace qvl::fsx
