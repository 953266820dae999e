// The session string of `unlock --raw` (QVL_SESSION): what it accepts must
// print back to a string that reads the same.
#include <cstdint>
#include <cstdlib>

#include "config/session.hpp"
#include "lease_files/keys.hpp"
#include "support.hpp"

using namespace qvl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = parse_session_string(fuzz::text_of(data, size));
    if (!parsed) return 0;
    if (parsed->key.size() != 32 || parsed->leaseId.empty()) std::abort();
    SecretString again = raw_session_string(parsed->leaseId, {parsed->key.data(), parsed->key.size()});
    auto reread = parse_session_string(again.view());
    if (!reread || reread->leaseId != parsed->leaseId ||
        std::string_view(reinterpret_cast<const char*>(reread->key.data()), 32) !=
            std::string_view(reinterpret_cast<const char*>(parsed->key.data()), 32))
        std::abort();
    return 0;
}
