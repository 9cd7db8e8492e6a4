#pragma once
// Failures travel as values (also across threads): a domain, a code and the
// Japanese text that views show unchanged.
#include <QMetaType>
#include <QString>
#include <optional>
#include <utility>
#include <variant>

namespace vintrel {

struct Error {
    QString domain;
    int code = 1;
    QString message;

    bool operator==(const Error &) const = default;
};

// Either a value or an Error. Result<void> carries only success or an Error.
template <class T>
class Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_v(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T &value() const & { return std::get<0>(m_v); }
    T &value() & { return std::get<0>(m_v); }
    T &&value() && { return std::get<0>(std::move(m_v)); }
    const T &operator*() const & { return value(); }
    const T *operator->() const { return &value(); }
    const Error &error() const { return std::get<1>(m_v); }
    T valueOr(T fallback) const { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> m_v;
};

template <>
class Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error; }
    explicit operator bool() const { return ok(); }
    const Error &error() const { return *m_error; }

private:
    std::optional<Error> m_error;
};

} // namespace vintrel

Q_DECLARE_METATYPE(vintrel::Error)
