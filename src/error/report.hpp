#pragma once
// The one final report of a failed command: the JSON error document on
// stdout with --json, else one or two lines on stderr.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "error/error.hpp"

namespace qvl {

// {"error": {code, details, exitCode, hint, message, status}}, absent values null.
nlohmann::json error_document(const CliError& e);

// "error: {message}" and, with a hint, "\nhint: {hint}"; an interrupted error
// is its message alone, after a line feed when stderr is a terminal. Texts
// pass sanitize_terminal_text. No trailing line feed.
std::string format_error_text(const CliError& e, bool stderr_is_terminal);

// Prints the error; write failures are swallowed.
void report_error(bool json, const CliError& e) noexcept;

// Prints a command's one JSON document. Without a failure, a failed write is
// the command's error, as print_json has it. With one, the document is the
// failure's report too: printed as report_error prints, a failed write
// swallowed so that the exit code stays the failure's, and the failure is
// thrown marked reported. A print short of memory throws the shortage
// instead, and the failure stays unreported.
void print_json_outcome(const nlohmann::json& document, std::optional<CliError> failure);
void print_json_outcome(const nlohmann::ordered_json& document, std::optional<CliError> failure);

}  // namespace qvl
