#pragma once

// The state of the product's MCP entry in one coding agent.
enum class CodingAgentEntry { missing, current, outdated };
