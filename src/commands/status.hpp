#pragma once
// `qvl status`: the token and lease report, and its two printed forms.
#include <optional>
#include <string>

#include "auth/token_status.hpp"

namespace qvl {

// The whole command, blocking: the report, then "auth_required" when signed out.
void run_status_command(const std::optional<std::string>& profile, bool json);

// The text lines for people.
void print_status_text(const StatusReport& report);
// The JSON document, fields in declaration order.
nlohmann::ordered_json status_report_json(const StatusReport& report);

}  // namespace qvl
