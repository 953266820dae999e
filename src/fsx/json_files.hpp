#pragma once
// State files that hold key material, read into wiped buffers and parsed by
// the program's own JSON reader (text/secure_json.hpp).
#include <cstdint>
#include <optional>
#include <utility>

#include "error/error.hpp"
#include "fsx/fsx.hpp"
#include "text/release_tree.hpp"
#include "text/secure_json.hpp"

namespace qvl::fsx {

// A state file read whole and parsed strictly: nothing when it is missing,
// the corrupt error when it is larger than `limit` or not one strict JSON
// value; file-layer errors pass through, and a shortage of memory throws
// CliError::out_of_memory. The bytes read are wiped.
std::optional<SecureJson> read_strict_json_file(const FileRef& file, std::uint64_t limit, CliError (*corrupt)());

// A record file of format version 1, read strictly and handed to `parse`:
// nothing when it is missing, the corrupt error when it is not one strict JSON
// value or `parse` finds it misshapen, the unsupported error for any other
// version.
template <class Parse>
auto read_record_file(const FileRef& file, std::uint64_t limit, Parse parse, CliError (*corrupt)(),
                      CliError (*unsupported)()) -> std::optional<decltype(parse(std::declval<const SecureJson&>()))> {
    std::optional<SecureJson> doc = read_strict_json_file(file, limit, corrupt);
    if (!doc) return std::nullopt;
    // Freed without asking for memory, however this ends.
    const TreeRelease release(*doc);
    decltype(parse(*doc)) record;
    try {
        record = parse(*doc);
    } catch (const JsonShapeError&) {
        throw corrupt();
    }
    if (record.version != 1) throw unsupported();
    return record;
}

// Any JSON object in a regular file of at most `limit` bytes (links and
// directories are not looked into); nothing on every failure but a lack of
// resources (memory, descriptors), which throws: a lease file read as absent
// would be told as a locked vault.
std::optional<SecureJson> read_lenient_json_object(const FileRef& file, std::uint64_t limit);

}  // namespace qvl::fsx
