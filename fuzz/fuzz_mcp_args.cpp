// The MCP tool argument readers: the first byte picks the record, the rest
// is the call's "arguments", read as the server reads a line (absent when it
// is not JSON).
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "error/error.hpp"
#include "mcp/args.hpp"
#include "support.hpp"
#include "text/secure_json.hpp"

using namespace qvl;
using namespace qvl::mcp;

namespace {

void read_args(std::size_t record, const SecureJson* args) {
    switch (record) {
    case 0: (void)AssetArgs::deserialize(args); break;
    case 1: (void)SearchArgs::deserialize(args); break;
    case 2: (void)ExportArgs::deserialize(args); break;
    case 3: (void)RequestAccessArgs::deserialize(args); break;
    case 4: (void)ListRequestsArgs::deserialize(args); break;
    case 5: (void)VerifyDnsArgs::deserialize(args); break;
    case 6: (void)CreateArgs::deserialize(args); break;
    default: (void)UpdateArgs::deserialize(args); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t record = data[0] % fuzz::kToolArgCount;
    const std::optional<SecureJson> v = parse_lenient_json(fuzz::text_of(data + 1, size - 1));
    try {
        read_args(record, v ? &*v : nullptr);
    } catch (const CliError& e) {
        if (e.exit_code() != 2) std::abort();  // every refusal is a usage error
    }
    return 0;
}
