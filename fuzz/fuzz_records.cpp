// The readers of the service's answers: the first byte picks the record (its
// top bit asks for the duplicate-marking parse), the rest is the answer body.
#include <cstdint>
#include <cstdlib>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "error/api_error.hpp"
#include "support.hpp"

using namespace qvl;
using namespace qvl::api;

namespace {

template <class T>
void read(const json& v) {
    (void)T::deserialize(v);
}

void read_record_type(std::size_t type, const json& v) {
    switch (type) {
    case 0: {
        auto asset = Asset::deserialize(v);
        if (asset) {
            (void)asset->to_json().dump();
            (void)asset->creator_label();
        }
        break;
    }
    case 1: (void)read_asset_list(v); break;
    case 2: {
        auto va = ViewerAccess::deserialize(v);
        if (va) (void)ViewerAccess::to_json(*va).dump();
        break;
    }
    case 3: read<VaultIntegrity>(v); break;
    case 4: read<StoredAttachment>(v); break;
    case 5: read<SecretResponse>(v); break;
    case 6: read<Team>(v); break;
    case 7: (void)read_team_list(v); break;
    case 8: {
        auto w = RecipientWire::deserialize(v);
        if (w) (void)Recipient::from_wire(w.take());
        break;
    }
    case 9: (void)read_recipient_list(v); break;
    case 10: read<MetaLimits>(v); break;
    case 11: read<UserSummary>(v); break;
    case 12: read<WhoamiToken>(v); break;
    case 13: read<Whoami>(v); break;
    case 14: read<AccessRequest>(v); break;
    case 15: read<AccessRequestList>(v); break;
    case 16: read<Recipients>(v); break;
    case 17: read<UnlockMethod>(v); break;
    case 18: read<Identity>(v); break;
    case 19: read<IdentityResponse>(v); break;
    case 20: read<DeviceAuthorization>(v); break;
    case 21: read<UnlockRequestKeyring>(v); break;
    case 22: read<UnlockRequestCreated>(v); break;
    default: {
        (void)parse_error_body(v);
        for (std::uint16_t status : {400, 401, 403, 404, 409, 410, 423, 429, 500})
            (void)map_api_error(status, v);
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t type = (data[0] & 0x7f) % fuzz::kRecordCount;
    const bool mark_duplicates = (data[0] & 0x80) != 0;
    SecretBytes body(data + 1, data + size);
    json v = parse_answer(body, mark_duplicates);
    read_record_type(type, v);
    wipe_json_strings(v);
    if (type == 19) {
        // The identity answer as the client reads it: the program's own reader.
        try {
            (void)read_identity_answer(body);
        } catch (const CliError&) {
        }
    }
    return 0;
}
