#pragma once
// The service client's inner rules, for its tests.
#include <string>

namespace qvl::api::detail {

// Whether libcurl finds the host of `url` without asking a resolver: an IPv4
// address in any of its numeric forms, an IPv6 address, localhost or a name
// under it. Its "Could not resolve host" for one means memory was refused.
bool resolved_without_lookup(const std::string& url);

}  // namespace qvl::api::detail
