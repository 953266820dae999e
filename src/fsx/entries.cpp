#include "fsx/entries.hpp"

#include <cerrno>
#include <dirent.h>
#include <memory>
#include <string_view>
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

platform::IoResult<std::vector<std::string>> list_dir_names(const std::filesystem::path& dir) {
    std::unique_ptr<DIR, decltype(&::closedir)> d(::opendir(dir.c_str()), &::closedir);
    if (!d) return platform::IoError(errno);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d.get());
        if (e == nullptr) {
            if (errno != 0) return platform::IoError(errno);
            return names;
        }
        std::string_view name(e->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

}  // namespace qvl::fsx
