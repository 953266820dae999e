// The config.json reader, with a token key in place so that sealed tokens
// are opened too. What it accepts must save and read back the same.
#include <cstdint>
#include <cstdlib>

#include "config/config.hpp"
#include "config/token_seal.hpp"
#include "error/error.hpp"
#include "support.hpp"

using namespace qvl;
namespace fs = std::filesystem;

namespace {

// Both directories share the key the seeds were sealed under (32 bytes of 7).
const fs::path& dir(const char* name) {
    static const fs::path in = fuzz::scratch_dir() / "config-in";
    static const fs::path out = fuzz::scratch_dir() / "config-out";
    static const bool made = [] {
        const std::string key(32, '\x07');
        for (const auto& d : {in, out}) {
            fs::create_directories(d);
            fs::permissions(d, fs::perms::owner_all);
            fuzz::write_bytes(d / kTokenKeyFileName, key);
        }
        return true;
    }();
    (void)made;
    return std::string_view(name) == "in" ? in : out;
}

bool same(const Config& a, const Config& b) {
    if (a.version != b.version || a.currentProfile != b.currentProfile || a.profiles.size() != b.profiles.size())
        return false;
    for (const auto& [name, p] : a.profiles) {
        auto it = b.profiles.find(name);
        if (it == b.profiles.end()) return false;
        const Profile& q = it->second;
        if (p.server != q.server || p.userId != q.userId || p.email != q.email || p.tokenId != q.tokenId ||
            p.scope != q.scope || p.teamIds != q.teamIds || p.token.view() != q.token.view() ||
            p.expiresAt != q.expiresAt)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::write_bytes(dir("in") / kConfigFileName, fuzz::text_of(data, size));
    Config config;
    try {
        config = load_config(dir("in"));
    } catch (const CliError&) {
        return 0;
    }
    try {
        save_config(dir("out"), config);
    } catch (const CliError&) {
        return 0;  // a text that cannot be written back (not UTF-8) is refused, not garbled
    }
    if (!same(config, load_config(dir("out")))) std::abort();
    return 0;
}
