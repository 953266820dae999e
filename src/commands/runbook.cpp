/*
 * Holds the runbook starter as one constant and either prints it or saves it to a new private
 * file. Without an output path the text itself is the result; with one, the result is the path.
 * The header's extern declaration gives the constant external linkage, which a namespace-scope
 * const would otherwise lack.
 */
#include "commands/runbook.hpp"

#include <nlohmann/json.hpp>

#include "fsx/fsx.hpp"
#include "text/output.hpp"

namespace qvl {

// Credentials stay out of the runbook: it points at the vault for them.
const std::string_view kRunbookTemplate =
    "# SERVICE recovery runbook\r\n"
    "\r\n"
    "Keep credentials and sensitive procedure details in encrypted vault fields or attachments.\r\n"
    "Instructions, asset names, websites, and attachment names are unencrypted metadata.\r\n"
    "\r\n"
    "## Ownership and prerequisites\r\n"
    "- Service, environment, recovery objective, and incident contact:\r\n"
    "- Enrolled Successors and Gatekeepers; required approval method:\r\n"
    "- Recovery workstation, required CLI version, network, and tooling:\r\n"
    "- Backup location and the last independently verified backup:\r\n"
    "\r\n"
    "## Credential references\r\n"
    "- Vault team and asset IDs (never credential values):\r\n"
    "- Required encrypted attachments and destination file permissions:\r\n"
    "- Ask the operator to sign in and run `qvl unlock --browser` in their own terminal.\r\n"
    "\r\n"
    "## Restore\r\n"
    "1. Confirm the incident scope and authorize any destructive operation.\r\n"
    "2. Check the backup's integrity before restoring.\r\n"
    "3. List exact recovery commands, passing credentials with `qvl run --file` or `--env`.\r\n"
    "\r\n"
    "## Validation\r\n"
    "- Expected non-secret health checks and outcomes:\r\n"
    "- Data consistency checks and who signs off:\r\n"
    "\r\n"
    "## Rollback and cleanup\r\n"
    "- Stop conditions and rollback commands:\r\n"
    "- Remove temporary plaintext; retain intended production files with private permissions.\r\n"
    "- Run `qvl lock` and record the outcome without credentials.\r\n"
    "\r\n"
    "## Practice exercise\r\n"
    "- Use a separate non-production asset and the successor's own account.\r\n"
    "- Last rehearsal date, operator, outcome, and follow-up:\r\n"
    "- Rehearsal success is not proof that the production system will restore successfully.\r\n";

// JSON mode has two shapes: {"markdown": ...} when no path is given and {"path": ...} after a
// save. Callers can tell them apart by the key.
void print_runbook(const std::optional<std::filesystem::path>& output, bool json) {
    if (!output) {
        if (json) {
            print_json(nlohmann::json{{"markdown", std::string(kRunbookTemplate)}});
        } else {
            // Unsanitised on purpose: the CR LF endings are part of the template.
            write_out_raw(std::string(kRunbookTemplate) + "\n");
        }
        return;
    }
    // The write comes before any output, so a refused or failed write throws and no line claims
    // that the file was saved. The file gets the template's exact bytes, without the extra newline
    // that the plain stdout form adds.
    fsx::write_new_private_file(*output, kRunbookTemplate);
    const std::string shown = fsx::display(*output);
    // JSON carries the whole displayed path; only the line for people is clipped.
    if (json) print_json(nlohmann::json{{"path", shown}});
    else print_out_line("Saved runbook starter to " + clip_text(shown, kClipDefault));
}

}  // namespace qvl
