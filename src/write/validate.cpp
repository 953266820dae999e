/*
 * Turns the user's input for an asset write into checked values, and files on disk into attachment
 * contents in memory. Text limits count UTF-16 units, not bytes. read_attachment_files ties the
 * file helpers together: it derives the names, checks them against the kept attachments, works out
 * the remaining budget, then opens, reads and charges one file at a time. The budget is a counter
 * that the caller owns and passes by reference, so charges add up across files. KeptAttachments
 * holds pointers into the asset's records, which must outlive it.
 */
#include "write/validate.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "fsx/fsx.hpp"
#include "instructions/instructions.hpp"
#include "text/output.hpp"
#include "url/url.hpp"

namespace qvl::write {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return utf8::lossy(fsx::display(path)); }

// Bytes outside A-Z, including those of multi-byte UTF-8 characters, pass through unchanged.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The flag picks the wording. check_attachment_names puts kept and new names into one set and
// cannot tell which of them clashed, so its message names both causes.
CliError duplicate_name_error(std::string_view name, bool listed_twice) {
    return CliError::usage("An attachment named " + vault::quoted_text(name) +
                           (listed_twice ? " already exists or is listed twice; remove it first or rename the file"
                                         : " already exists; remove it first or rename the file"));
}

}  // namespace

std::string validate_asset_name(std::string_view name) {
    const std::string_view trimmed = trim_white_space(name);
    // A character outside the basic plane takes two units: 127 such emoji make 254 and pass, 128
    // make 256 and are refused.
    const std::size_t units = vault::utf16_length(trimmed);
    if (units == 0 || units > kMaxAssetNameUnits)
        throw CliError::usage("Asset names must be 1-" + std::to_string(kMaxAssetNameUnits) + " characters");
    return std::string(trimmed);
}

std::optional<std::string> validate_website(std::string_view website) {
    const std::string_view trimmed = trim_white_space(website);
    if (trimmed.empty()) return std::nullopt;
    // The length is tested first, so overlong text does not reach the URL parser.
    bool ok = vault::utf16_length(trimmed) <= kMaxWebsiteUnits;
    if (ok) {
        const std::optional<url::Url> parsed = url::parse_url(trimmed);
        ok = parsed && (parsed->scheme == "http" || parsed->scheme == "https");
    }
    if (!ok) throw CliError::usage("Website must be an http:// or https:// URL");
    return std::string(trimmed);
}

std::optional<std::string> validate_instructions(std::string_view markdown, std::vector<std::string>& warnings) {
    if (trim_white_space(markdown).empty()) return std::nullopt;
    EditorHtml converted = markdown_to_editor_html(markdown);
    for (auto& notice : converted.notices) warnings.push_back(std::move(notice));
    // The limit applies to the converted HTML, so Markdown below it can still be refused once tags
    // are added.
    if (vault::utf16_length(converted.html) > kMaxInstructionsUnits)
        throw CliError::usage("Instructions exceed the 1 MiB limit");
    return std::move(converted.html);
}

const char* mime_type_for_name(std::string_view file_name) {
    static constexpr std::pair<std::string_view, const char*> kTypes[] = {
        {"md", "text/plain"},          {"txt", "text/plain"},
        {"log", "text/plain"},         {"json", "application/json"},
        {"yaml", "application/yaml"},  {"yml", "application/yaml"},
        {"html", "text/html"},         {"htm", "text/html"},
        {"csv", "text/csv"},           {"pdf", "application/pdf"},
        {"zip", "application/zip"},    {"gz", "application/gzip"},
        {"tgz", "application/gzip"},   {"tar", "application/x-tar"},
        {"png", "image/png"},          {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},        {"pem", "application/x-pem-file"},
        {"crt", "application/x-pem-file"}, {"cer", "application/x-pem-file"},
        {"key", "application/x-pem-file"}, {"sql", "application/sql"},
    };
    // Only the text after the last dot counts: "a.tar.gz" gives "gz" and so application/gzip. A
    // leading dot counts too, so ".json" is application/json, while "name." has an empty extension
    // and gets the default.
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == file_name.size()) return "application/octet-stream";
    const std::string ext = lower_ascii(file_name.substr(dot + 1));
    for (const auto& [e, type] : kTypes)
        if (e == ext) return type;
    return "application/octet-stream";
}

std::string attachment_file_name(const fs::path& path) {
    // The last component that names something: "a/b/", "a/b/." name "b";
    // "/", "." and anything ending in ".." name nothing.
    const std::string text = path.native();
    std::string_view last;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find('/', i);
        if (end == std::string::npos) end = text.size();
        std::string_view part(text.data() + i, end - i);
        // A ".." must replace the component before it; if it were skipped like ".", "a/.." would
        // be named "a".
        if (!part.empty() && part != ".") last = part;
        // Steps over the slash. After the last component i is text.size() + 1, which also ends the
        // loop.
        i = end + 1;
    }
    if (last.empty() || last == "..") throw CliError::usage(shown(path) + " has no file name");
    return utf8::lossy(last);
}

KeptAttachments kept_attachments(const std::vector<api::AttachmentMeta>& attachments,
                                 const std::vector<std::string>& remove) {
    KeptAttachments kept;
    for (const auto& a : attachments) kept.push_back(&a);
    // One entry goes for each listed name: from "x", "x", "y", removing "x" once leaves "x", "y",
    // and listing it twice leaves "y".
    for (const auto& name : remove) {
        auto it = std::find_if(kept.begin(), kept.end(), [&](const api::AttachmentMeta* a) { return a->name == name; });
        if (it != kept.end()) kept.erase(it);
    }
    return kept;
}

void check_attachment_count(std::size_t total) {
    if (total > vault::kMaxAttachments)
        throw CliError::usage("An asset can have at most " + std::to_string(vault::kMaxAttachments) +
                              " attachments; this would make " + std::to_string(total));
}

void check_attachment_names(const std::vector<std::string>& names, const KeptAttachments& kept) {
    // The count comes first, so a list that is both too long and has duplicates reports the count.
    check_attachment_count(names.size() + kept.size());
    std::set<std::string_view> seen;
    // The result of insert is ignored here: kept attachments that already share a name do not
    // block the write, only a new name that repeats one does. The set borrows its text from both
    // lists.
    for (const auto* a : kept) seen.insert(a->name);
    for (const auto& name : names)
        if (!seen.insert(name).second) throw duplicate_name_error(name, true);
}

void check_new_attachment_names(const std::vector<vault::AttachmentContent>& kept,
                                const std::vector<vault::AttachmentContent>& added) {
    std::set<std::string_view> seen;
    for (const auto& a : kept) seen.insert(a.name);
    for (const auto& a : added)
        if (!seen.insert(a.name).second) throw duplicate_name_error(a.name, false);
}

CliError attachment_too_large_error(const fs::path& path) {
    return CliError::usage(shown(path) + " exceeds the 10 MiB attachment limit");
}

vault::AttachmentContent read_attachment_file(int fd, const fs::path& path) {
    auto info = fsx::stat_open_file(fd);
    if (!info) throw fsx::io_error(info.error());
    if (!info.value().regular) throw CliError::usage(shown(path) + " is not a regular file");
    // Refuses by the reported size before any content is read into memory.
    if (info.value().size > vault::kMaxAttachmentBytes) throw attachment_too_large_error(path);
    std::string name = attachment_file_name(path);
    // One byte past the limit shows a file that grew after its size was read.
    auto read = fsx::read_at_most(fd, vault::kMaxAttachmentBytes + 1, static_cast<std::size_t>(info.value().size));
    if (!read) throw fsx::io_error(read.error());
    SecretBytes bytes = read.take();
    if (bytes.size() > vault::kMaxAttachmentBytes) throw attachment_too_large_error(path);
    // Looked up before name is moved into the result, while it still holds its text.
    const char* type = mime_type_for_name(name);
    return vault::AttachmentContent{std::move(name), type, std::move(bytes)};
}

vault::AttachmentContent open_attachment_file(const fs::path& path) {
    auto fd = fsx::open_user_file(path);
    if (!fd) throw fsx::cannot_read_error(shown(path), fd.error());
    // The opened file stays owned by fd until the read is done; read_attachment_file only borrows
    // the descriptor.
    return read_attachment_file(fd.value().get(), path);
}

void charge_request_budget(std::uint64_t& remaining, const vault::AttachmentContent& attachment) {
    // Compared before subtracting, because the unsigned counter would wrap to a huge budget. An
    // attachment of exactly the remaining size is accepted and leaves 0.
    if (remaining < attachment.bytes.size())
        throw CliError::usage("The attachments exceed the " + std::to_string(kRequestBudgetMiB) +
                              " MiB request limit; attach fewer or smaller files");
    remaining -= attachment.bytes.size();
}

std::uint64_t request_budget_left(const KeptAttachments& kept) {
    std::uint64_t kept_bytes = 0;
    // Each size is capped at one byte over the budget, so a huge recorded size cannot wrap the
    // sum. A size of 2^64-1 counts as 67108865; with another of 10 the sum is 67108875, over the
    // budget, and the result is 0. Uncapped, the sum would wrap to 9 and leave almost the whole
    // budget.
    for (const auto* a : kept) kept_bytes += std::min(a->size, kRequestBudgetBytes + 1);
    return kept_bytes > kRequestBudgetBytes ? 0 : kRequestBudgetBytes - kept_bytes;
}

std::vector<vault::AttachmentContent> read_attachment_files(const std::vector<fs::path>& paths,
                                                            const KeptAttachments& kept) {
    // With no new files the kept attachments are not counted or checked either.
    if (paths.empty()) return {};
    std::vector<std::string> names;
    for (const auto& p : paths) names.push_back(attachment_file_name(p));
    check_attachment_names(names, kept);
    std::uint64_t remaining = request_budget_left(kept);
    // Each attachment wipes its bytes when released, so an early throw leaves no plaintext.
    std::vector<vault::AttachmentContent> out;
    // With nothing kept, six files of 10 MiB leave 4 MiB, and a seventh of that size is refused
    // after it has been read. The throw drops the files read so far.
    for (const auto& p : paths) {
        vault::AttachmentContent a = open_attachment_file(p);
        charge_request_budget(remaining, a);
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace qvl::write
