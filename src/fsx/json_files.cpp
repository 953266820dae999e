#include "fsx/json_files.hpp"

#include <new>

namespace qvl::fsx {

namespace {
std::string_view view_of(const SecretBytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
}  // namespace

std::optional<SecureJson> read_strict_json_file(const FileRef& file, std::uint64_t limit, CliError (*corrupt)()) {
    StateRead read = read_state_file(file, limit);
    if (read.oversized) throw corrupt();
    if (!read.bytes) return std::nullopt;
    std::optional<SecureJson> doc;
    try {
        doc = parse_strict_json(view_of(*read.bytes));
    } catch (const std::bad_alloc&) {
        // The reader bounds depth itself: within the size limit only a
        // shortage is left, never a sign of damage.
        throw CliError::out_of_memory("reading a state file");
    }
    if (!doc) throw corrupt();
    return doc;
}

std::optional<SecureJson> read_lenient_json_object(const FileRef& file, std::uint64_t limit) {
    std::optional<SecretBytes> bytes;
    try {
        StateRead read = read_state_file(file, limit);
        if (!read.bytes) return std::nullopt;
        bytes = std::move(read.bytes);
    } catch (const CliError& e) {
        if (e.for_lack_of_resources()) throw;  // a shortage, not a file that is not there
        return std::nullopt;
    }
    std::optional<SecureJson> doc;
    try {
        doc = parse_lenient_json(view_of(*bytes));
    } catch (const SecureJson::exception&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        throw CliError::out_of_memory("reading a state file");
    }
    if (!doc || !doc->is_object()) return std::nullopt;
    return doc;
}

}  // namespace qvl::fsx
