// The URL parser and the server origin check. A parsed URL must serialise
// to text that parses to the same serialisation.
#include <cstdint>
#include <cstdlib>

#include "error/api_error.hpp"
#include "error/error.hpp"
#include "support.hpp"
#include "url/url.hpp"

using namespace qvl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    if (auto u = url::parse_url(text)) {
        const std::string href = u->href();
        auto again = url::parse_url(href);
        if (!again || again->href() != href) std::abort();
        (void)u->origin();
    }
    try {
        (void)validate_server_url(text);
    } catch (const CliError&) {
    }
    (void)url::encode_path_segment(text);
    return 0;
}
