#pragma once

#include "platform/core/UserError.h"

// Every refusal and failure of an MCP tool: one complete sentence for the agent, reported as the tool's text.
class MCPToolError : public UserError {
public:
    using UserError::UserError;
};
