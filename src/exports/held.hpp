#pragma once
// The export files a command wrote, held until the command is known to have
// succeeded: a command that reports failure leaves no revealed content
// behind, whatever failed after the file was written (its report, the
// hand-back of its result, memory).
#include <filesystem>

namespace qvl::exports {

// Holds file until the command settles. When holding it needs memory that is
// refused, the file is removed at once and the error thrown.
void hold_until_settled(const std::filesystem::path& file);
// The command succeeded: the held files stay (until their lease ends).
void settle_held_exports() noexcept;
// The command failed: the held files are unlinked. Allocates nothing, so it
// serves on the way out of a shortage.
void remove_held_exports() noexcept;

}  // namespace qvl::exports
