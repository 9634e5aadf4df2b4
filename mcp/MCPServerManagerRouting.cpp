/*
 * Decides which HTTP requests the MCP endpoint takes and where they go. admissionRefusal gives the
 * refusal for a wrong path, a foreign Origin or Host or a token that doesn't match, and nothing
 * when the request may pass; route runs it again before it dispatches on the method. The two
 * loopback checks each take the host out of their own header and share one comparison. The token
 * and the POST handler are copied out of shared members before they are used.
 */
#include "mcp/MCPServerManager.h"

#include <QRegularExpression>

namespace {

MCPHTTPResponse unauthorized()
{
    return MCPHTTPResponse { 401,
        { { QStringLiteral("Content-Type"), QStringLiteral("application/json") },
            { QStringLiteral("WWW-Authenticate"), QStringLiteral("Bearer realm=\"Orvane MCP\"") } },
        QByteArrayLiteral(R"({"error":"Connect through orvane-mcp, inside Orvane.app/Contents/MacOS"})") };
}

// ASCII ranges only, as a URL scheme allows; QChar's own letter test would take other alphabets
// too. With first set, digits and + - . are refused, so h2 passes and 2h doesn't.
bool isSchemeCharacter(QChar c, bool first)
{
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))
        return true;
    return !first && ((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.');
}

// The host named by a URL of the form scheme://[userinfo@]host[:port][/...], or nothing. Deliberately strict:
// whatever it cannot read is refused, never guessed at.
std::optional<QString> originHost(const QString& origin)
{
    const qsizetype separator = origin.indexOf(QStringLiteral("://"));
    if (separator <= 0)
        return std::nullopt;
    for (qsizetype i = 0; i < separator; ++i) {
        if (!isSchemeCharacter(origin[i], i == 0))
            return std::nullopt;
    }
    QString authority = origin.sliced(separator + 3);
    const qsizetype authorityEnd = authority.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
    if (authorityEnd >= 0)
        authority.truncate(authorityEnd);
    if (const qsizetype at = authority.lastIndexOf(u'@'); at >= 0)
        authority = authority.sliced(at + 1);

    QString host;
    QString rest;
    // An IPv6 address has colons of its own, so a bracketed host ends at its ] instead. [::1]:8080
    // splits into [::1] and :8080; isLoopbackName drops the brackets later.
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        if (close < 0)
            return std::nullopt;
        host = authority.first(close + 1);
        rest = authority.sliced(close + 1);
    } else {
        const qsizetype colon = authority.indexOf(u':');
        host = colon < 0 ? authority : authority.first(colon);
        rest = colon < 0 ? QString() : authority.sliced(colon);
    }
    static const QRegularExpression port(QStringLiteral("^(:[0-9]*)?$"));
    if (host.isEmpty() || !port.match(rest).hasMatch())
        return std::nullopt;
    return host;
}

} // namespace

std::optional<MCPHTTPResponse> MCPServerManager::admissionRefusal(const MCPHTTPRequest& request) const
{
    if (request.path != QLatin1String("/mcp") && request.path != QLatin1String("/mcp/"))
        return MCPHTTPResponse::text(QStringLiteral("Not found. The MCP endpoint is /mcp"), 404);
    // A missing Origin or Host passes here, since clients other than browsers usually send no
    // Origin; the token is still asked for below.
    if (const auto origin = request.header(QStringLiteral("origin")); origin && !isLoopbackOrigin(*origin))
        return MCPHTTPResponse::text(QStringLiteral("Forbidden origin"), 403);
    if (const auto host = request.header(QStringLiteral("host")); host && !isLoopbackHostHeader(*host))
        return MCPHTTPResponse::text(QStringLiteral("Forbidden host"), 403);
    if (!isAuthorized(request))
        return unauthorized();
    return std::nullopt;
}

// Each path answers through respond once or moves it on to one handler, so nothing may use it
// after the POST branch.
void MCPServerManager::route(const MCPHTTPRequest& request, MCPHTTPServer::Respond respond)
{
    // Admission ran these checks on the header block already; the token may have changed since (a restart).
    if (auto refusal = admissionRefusal(request)) {
        respond(*refusal);
        return;
    }
    if (request.method == QLatin1String("POST")) {
        const PostHandler handler = m_postHandler.copy();
        if (handler)
            handler(request, std::move(respond));
        else
            handlePost(request.body, std::move(respond));
        return;
    }
    if (request.method == QLatin1String("DELETE")) {
        respond(MCPHTTPResponse { 204, {}, {} });
        return;
    }
    respond(MCPHTTPResponse::text(
        QStringLiteral("Method not allowed"), 405, { { QStringLiteral("Allow"), QStringLiteral("POST, DELETE") } }));
}

bool MCPServerManager::isLoopbackName(const QString& name)
{
    QString host = name.toLower();
    qsizetype begin = 0;
    qsizetype end = host.size();
    while (begin < end && (host[begin] == u'[' || host[begin] == u']'))
        ++begin;
    while (end > begin && (host[end - 1] == u'[' || host[end - 1] == u']'))
        --end;
    host = host.sliced(begin, end - begin);
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1");
}

bool MCPServerManager::isLoopbackHostHeader(const QString& value)
{
    QString host;
    // close is at least 1 here, so [::1]:8080 gives sliced(1, 3), which is ::1. An unbracketed ::1
    // is cut at its first colon, leaves an empty name and is refused.
    if (value.startsWith(u'[')) {
        const qsizetype close = value.indexOf(u']');
        host = close < 0 ? value.sliced(1) : value.sliced(1, close - 1);
    } else {
        host = value.section(u':', 0, 0);
    }
    return isLoopbackName(host);
}

bool MCPServerManager::isLoopbackOrigin(const QString& value)
{
    const auto host = originHost(value);
    return host && isLoopbackName(*host);
}

bool MCPServerManager::isAuthorized(const MCPHTTPRequest& request) const
{
    const auto header = request.header(QStringLiteral("authorization"));
    if (!header)
        return false;
    // One split at a space, empty pieces dropped: the scheme, then everything after the space that ends it.
    const QString& value = *header;
    qsizetype schemeBegin = 0;
    while (schemeBegin < value.size() && value[schemeBegin] == u' ')
        ++schemeBegin;
    // For "Bearer abc" schemeBegin is 0 and schemeEnd is 6, so the token starts at 7. A scheme
    // with no space after it, or with nothing behind that space, is refused.
    const qsizetype schemeEnd = value.indexOf(u' ', schemeBegin);
    if (schemeBegin == value.size() || schemeEnd < 0 || schemeEnd + 1 == value.size())
        return false;
    if (value.sliced(schemeBegin, schemeEnd - schemeBegin).toLower() != QLatin1String("bearer"))
        return false;
    QStringView rest = QStringView(value).sliced(schemeEnd + 1);
    while (!rest.isEmpty() && (rest.front() == u' ' || rest.front() == u'\t'))
        rest = rest.sliced(1);
    while (!rest.isEmpty() && (rest.back() == u' ' || rest.back() == u'\t'))
        rest.chop(1);
    const QByteArray presented = rest.toUtf8();

    const std::optional<QByteArray> secret = m_secret.copy();
    // Equal sizes, counted in UTF-8 bytes, keep at(i) in range below.
    if (!secret || secret->size() != presented.size())
        return false;
    // Differences are gathered over the whole length rather than returned at the first one, so the
    // loop's time doesn't show how much of the token matched.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < presented.size(); ++i)
        difference |= static_cast<unsigned char>(presented[i] ^ secret->at(i));
    return difference == 0;
}
