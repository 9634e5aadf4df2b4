/*
 * Builds plain-text answers, where the fixed content type replaces a "Content-Type" the caller
 * passed.
 */
#include "mcp/MCPHTTPResponse.h"

MCPHTTPResponse MCPHTTPResponse::text(const QString& message, int status, QMap<QString, QString> headers)
{
    headers.insert(QStringLiteral("Content-Type"), QStringLiteral("text/plain; charset=utf-8"));
    return MCPHTTPResponse { status, std::move(headers), message.toUtf8() };
}
