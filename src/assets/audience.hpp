#pragma once
// Whom a message is worded for: texts for the terminal name `qvl` commands,
// texts for an agent name MCP tools. The numbers are shared with the MCP
// server, which picks an agent value by its reveal switch.
#include <cstdint>

namespace qvl::assets {

enum class MessageAudience : std::uint8_t {
    Agent = 0,            // reveal switched off
    AgentWithReveal = 1,  // reveal switched on
    Terminal = 2,
};

inline bool is_agent(MessageAudience a) { return a != MessageAudience::Terminal; }

}  // namespace qvl::assets
