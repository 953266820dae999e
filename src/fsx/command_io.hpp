#pragma once
// The input readers and output-file helpers of commands: capped, UTF-8-only
// text from files or stdin, and output files placed new or, with --force,
// replaced atomically (always private files).
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secure.hpp"

namespace qvl {

inline constexpr std::uint64_t kInstructionsLimit = 8ull * 1024 * 1024;  // 8 MiB
inline constexpr std::uint64_t kSecretLimit = 48ull * 1024 * 1024;       // 48 MiB

// Held for a whole read of standard input, so no other reader interleaves.
std::mutex& stdin_lock();

// All of standard input under stdin_lock, capped as read_to_end_capped reads
// it. With a `terminal_prompt`, a terminal on stdin is read with its echo off
// after that prompt on stderr (a secret typed there); pipes and files are
// read as they come.
SecretBytes read_stdin_capped(std::uint64_t limit, std::string_view label, std::string_view terminal_prompt = {});
// All of standard input as UTF-8 text (read_stdin_capped); the usage error
// `not_utf8` otherwise.
SecretString read_stdin_text(std::uint64_t limit, std::string_view label, std::string_view not_utf8,
                             std::string_view terminal_prompt = {});
// --instructions-file: "-" reads stdin, anything else is a file. Returned as read.
std::optional<std::string> read_instructions_input(const std::optional<std::string>& instructions_file);
// --secret-file (bytes exactly) or --secret-stdin (one trailing line ending dropped).
std::optional<SecretString> read_secret_input(const std::optional<std::filesystem::path>& secret_file, bool secret_stdin);
// Refuses "--instructions-file -" together with --secret-stdin.
void check_single_stdin_reader(const std::optional<std::string>& instructions_file, bool secret_stdin);

// Checks an output path before anything is fetched; creates nothing.
void prepare_output_path(const std::filesystem::path& path, bool force);
// A new private file, or with force an atomic replace of a regular file.
// A new file is written without a name and named when whole; a replacement,
// or a new file where unnamed files are unavailable, goes through a named
// temporary file, and what a killed write left of that is removed by the
// next write to the same target.
void write_output_file(const std::filesystem::path& path, std::string_view bytes, bool force);
// Into an existing directory under the attachment's sanitised name; otherwise
// the path as given.
std::filesystem::path attachment_output_path(const std::string& path, std::string_view attachment_name);

}  // namespace qvl
