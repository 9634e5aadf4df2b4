#pragma once

#include <QString>

#include <stdexcept>

// A failure meant for the user's eyes (agent settings files, MCP start, MCP tools). Thrown, and caught only at
// the MCP tool dispatch and at a UI action.
class UserError : public std::runtime_error {
public:
    explicit UserError(const QString& message) : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString& message() const { return m_message; }

private:
    QString m_message;
};
