/*
 * Finds a header in any letter case by lower-casing the asked name.
 */
#include "mcp/MCPHTTPRequest.h"

std::optional<QString> MCPHTTPRequest::header(const QString& name) const
{
    const auto it = headers.constFind(name.toLower());
    if (it == headers.constEnd())
        return std::nullopt;
    return it.value();
}
