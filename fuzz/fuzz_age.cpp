// The ASCII armor, the age header and stanza reader and the payload reader,
// on binary and armored input alike, with the identities and passphrase of
// the conformance vectors so that mutated vectors reach the payload.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support.hpp"
#include "vault/armor.hpp"

using namespace qvl;
using namespace qvl::vault;

namespace {

// Keeps mutated scrypt stanzas cheap; the vectors use 2^10.
constexpr unsigned kFuzzWorkFactor = 12;

const std::vector<UnlockedIdentity>& identities() {
    static const std::vector<UnlockedIdentity> ids = [] {
        std::vector<UnlockedIdentity> v;
        for (const char* text : {"AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0",
                                 "AGE-SECRET-KEY-143WN7DCXU4G8R5AXQSSYD9AEPYDNT3HXSLWSPK36CDU6E8M59SSSAGZ3KG"}) {
            auto id = parse_age_identity(text);
            if (!id) std::abort();
            v.push_back(id.value());
        }
        return v;
    }();
    return ids;
}

bool has_scrypt(const AgeHeader& h) {
    for (const auto& s : h.stanzas)
        if (s.type == "scrypt") return true;
    return false;
}

void read_payload(Result<AgeReader, AgeFailure> reader) {
    if (!reader) return;
    SecretBytes out;
    (void)reader->read_all(out);
}

void open_input(AgeInput input) {
    AgeInput probe = input;
    auto header = read_age_header(probe);
    if (!header) return;
    if (has_scrypt(*header))
        read_payload(AgeReader::open_with_passphrase(input, "password", kFuzzWorkFactor));
    else
        read_payload(AgeReader::open(input, identities()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView binary(data, size);
    std::string_view text = fuzz::text_of(data, size);

    (void)parse_age_header(binary);
    open_input(AgeInput::binary(binary));

    auto checked = armor_check(text);
    auto decoded = armor_decode(text);
    if (checked.has_value() != decoded.has_value() || (decoded && decoded->size() != *checked)) std::abort();
    if (decoded) {
        // The encoder's own form is the only one accepted, so it reproduces the text.
        if (armor_encode(ByteView(decoded->data(), decoded->size())) != text) std::abort();
        if (auto armored = AgeInput::armored(text)) open_input(*armored);
    }
    (void)armored_payload_size(text);

    (void)parse_age_identity(text);
    (void)parse_age_recipient(text);
    return 0;
}
