#pragma once
// The two printed forms of a StatusReport.
#include "auth/token_status.hpp"

namespace qvl {

// One JSON document, fields in declaration order.
void print_status_json(const StatusReport& report);
// The text lines for people.
void print_status_text(const StatusReport& report);
nlohmann::ordered_json status_report_json(const StatusReport& report);

}  // namespace qvl
