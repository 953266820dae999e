/*
 * Decrypts an asset's content to check it against its commitment and reports the result without
 * the plaintext. Access is checked before the fetch, and the vault once more before a result is
 * given. Unverified content ends in an error, so both success forms imply a verified commitment.
 */
#include "assets/listing.hpp"
#include "assets/reveal.hpp"
#include "commands/assets.hpp"
#include "config/session.hpp"
#include "text/output.hpp"

namespace qvl {

void run_verify_command(const cli::Verify& args, const std::optional<std::string>& profile, bool json) {
    const SessionContext session = load_session(profile);
    const api::ApiClient client = api_client_for_session(session);
    const assets::ResolvedAsset r = assets::resolve_asset_reference(client, args.reference);
    assets::check_view_access(r.asset, assets::MessageAudience::Terminal);
    assets::FetchedSecret fetched = assets::fetch_secret(session, client, r.asset);
    // The plaintext is wiped as soon as the outcome is known.
    const bool verified = assets::verify_asset_content(r.asset, fetched.response, fetched.vault).verified;
    fetched.vault.ensure_unchanged();
    if (!verified)
        throw CliError(ErrorKind::General, "unverified",
                       "This asset has no content commitment; integrity cannot be verified.");
    if (json) {
        // The literal true is correct because the false case has thrown above.
        print_json(nlohmann::json{
            {"assetId", r.asset.id}, {"payloadVersion", fetched.response.payloadVersion}, {"verified", true}});
        return;
    }
    print_out_line("Content commitment verified; no plaintext was printed.");
}

}  // namespace qvl
