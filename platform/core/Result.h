#pragma once

#include <QString>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

// A failed platform call: the operation's name and the system error number (0 when the failure is not errno-based).
struct SystemError {
    QString operation;
    int code = 0;
    QString detail;

    static SystemError fromErrno(const QString& operation, int code = errno)
    {
        return SystemError{operation, code, QString::fromLocal8Bit(std::strerror(code))};
    }
    QString message() const { return detail.isEmpty() ? operation : operation + QStringLiteral(": ") + detail; }
};

// Value or system error. Checked with an explicit early return at the call site.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_data(std::move(value)) {}
    Result(SystemError error) : m_data(std::move(error)) {}

    bool ok() const { return m_data.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(m_data); }
    const T& value() const& { return std::get<0>(m_data); }
    T&& value() && { return std::get<0>(std::move(m_data)); }
    T valueOr(T fallback) const { return ok() ? std::get<0>(m_data) : std::move(fallback); }
    const SystemError& error() const { return std::get<1>(m_data); }

private:
    std::variant<T, SystemError> m_data;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(SystemError error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    const SystemError& error() const { return *m_error; }

private:
    std::optional<SystemError> m_error;
};
