// The unlock lease file and keyring lease file readers, strict and lenient.
// A file the strict reader accepts must render and read back the same.
#include <cstdint>
#include <cstdlib>

#include "error/error.hpp"
#include "lease_files/lease_file.hpp"
#include "lease_files/ring_lease_file.hpp"
#include "support.hpp"

using namespace qvl;
namespace fs = std::filesystem;

namespace {

template <class Read, class Render, class Same>
void strict_round_trip(const fs::path& path, Read read, Render render, Same same) {
    decltype(read(path)) first;
    try {
        first = read(path);
    } catch (const CliError&) {
        return;
    }
    if (!first) std::abort();  // the file exists
    SecretString text;
    try {
        text = render(*first);
    } catch (const CliError&) {
        return;  // text that is not UTF-8 cannot be written back
    }
    fuzz::write_bytes(path, text.view());
    auto second = read(path);
    if (!second || !same(*first, *second)) std::abort();
}

bool same_lease(const LeaseFile& a, const LeaseFile& b) {
    auto secret = [](const std::optional<SecretString>& s) {
        return s ? std::optional<std::string_view>(s->view()) : std::nullopt;
    };
    return a.version == b.version && a.leaseId == b.leaseId && a.server == b.server && a.userId == b.userId &&
           a.identityId == b.identityId && a.publicKey == b.publicKey && a.iv == b.iv && a.ciphertext == b.ciphertext &&
           a.expiresAt == b.expiresAt && secret(a.localKey) == secret(b.localKey) &&
           a.tokenFingerprint == b.tokenFingerprint && a.retired == b.retired;
}

bool same_ring(const RingLeaseFile& a, const RingLeaseFile& b) {
    if (a.generations.size() != b.generations.size()) return false;
    for (std::size_t i = 0; i < a.generations.size(); ++i) {
        const auto &x = a.generations[i], &y = b.generations[i];
        if (x.id != y.id || x.publicKey != y.publicKey || x.sealed != y.sealed) return false;
    }
    auto secret = [](const std::optional<SecretString>& s) {
        return s ? std::optional<std::string_view>(s->view()) : std::nullopt;
    };
    return a.version == b.version && a.leaseId == b.leaseId && a.server == b.server && a.userId == b.userId &&
           a.teamId == b.teamId && a.teamName == b.teamName && a.keyringId == b.keyringId &&
           a.keyringLabel == b.keyringLabel && a.currentGenerationId == b.currentGenerationId &&
           a.personalIdentityId == b.personalIdentityId && a.tokenFingerprint == b.tokenFingerprint &&
           a.expiresAt == b.expiresAt && secret(a.localKey) == secret(b.localKey) && a.retired == b.retired;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path lease = fuzz::scratch_dir() / "lease-default.json";
    static const fs::path ring = fuzz::scratch_dir() / "kr_1.json";
    const std::string_view text = fuzz::text_of(data, size);

    fuzz::write_bytes(lease, text);
    (void)read_lease_summary(lease);
    strict_round_trip(lease, read_lease_file, render_lease_file, same_lease);

    fuzz::write_bytes(ring, text);
    (void)read_ring_lease_summary(ring);
    strict_round_trip(ring, read_ring_lease_file, render_ring_lease_file, same_ring);
    return 0;
}
