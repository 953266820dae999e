/*
 * Turns a CliError into its final output, as a JSON document or as text, and prints a command's
 * JSON result. error_document and format_error_text only build the value; report_error picks one
 * of them and swallows what goes wrong while printing. print_json_outcome serves a command whose
 * document doubles as its failure report: it prints first, then throws the failure marked as
 * reported.
 */
#include "error/report.hpp"

#include <new>

#include <nlohmann/json.hpp>

#include "text/output.hpp"
#include "platform/platform.hpp"

namespace qvl {

nlohmann::json error_document(const CliError& e) {
    nlohmann::json inner = nlohmann::json::object();
    inner["code"] = e.code;
    inner["message"] = e.message;
    inner["hint"] = e.hint ? nlohmann::json(*e.hint) : nlohmann::json(nullptr);
    inner["status"] = e.status ? nlohmann::json(*e.status) : nlohmann::json(nullptr);
    inner["exitCode"] = e.exit_code();
    inner["details"] = e.details ? *e.details : nlohmann::json(nullptr);
    nlohmann::json doc = nlohmann::json::object();
    doc["error"] = std::move(inner);
    return doc;
}

std::string format_error_text(const CliError& e, bool stderr_is_terminal) {
    if (e.kind.tag() == ErrorKind::Interrupted) {
        return (stderr_is_terminal ? "\n" : "") + sanitize_terminal_text(e.message);
    }
    // Message and hint are sanitized separately, so the line feed between them is added afterwards
    // and stays as written.
    std::string out = "error: " + sanitize_terminal_text(e.message);
    if (e.hint) out += "\nhint: " + sanitize_terminal_text(*e.hint);
    return out;
}

namespace {

// A failure's report: what cannot be written is lost, and the exit code stays
// the error's.
template <class J>
void print_report_document(const J& document) noexcept {
    try {
        print_json(document);
    } catch (...) {
    }
}

template <class J>
void print_json_outcome_impl(const J& document, std::optional<CliError> failure) {
    if (!failure) return print_json(document);
    try {
        print_json(document);
    } catch (const std::bad_alloc&) {
        // Told as the shortage it is; the failure's report is still to come.
        throw;
    } catch (const CliError& e) {
        // A CliError can carry a shortage too and is then passed on like bad_alloc; other print
        // errors are dropped, and control reaches the failure's own throw below.
        if (e.for_lack_of_memory()) throw;
    } catch (...) {
    }
    throw std::move(*failure).mark_reported();
}

}  // namespace

void report_error(bool json, const CliError& e) noexcept {
    try {
        bool tty = platform::is_terminal(platform::Stream::Err);
        if (json) {
            // format_error_text adds this line feed only on the text path, so with JSON it is
            // written here.
            if (tty && e.kind.tag() == ErrorKind::Interrupted) write_err_raw("\n");
            print_report_document(error_document(e));
        } else {
            write_err_raw(format_error_text(e, tty) + "\n");
        }
    } catch (...) {
        // Nothing more can be shown; the exit code stays the error's.
    }
}

void print_json_outcome(const nlohmann::json& document, std::optional<CliError> failure) {
    print_json_outcome_impl(document, std::move(failure));
}

void print_json_outcome(const nlohmann::ordered_json& document, std::optional<CliError> failure) {
    print_json_outcome_impl(document, std::move(failure));
}

}  // namespace qvl
