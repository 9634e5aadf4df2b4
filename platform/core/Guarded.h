#pragma once

#include <mutex>
#include <utility>

// Data kept together with the mutex that guards it. The only way in is withLocked; never call out while inside.
template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}

    template <typename F>
    decltype(auto) withLocked(F&& f)
    {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(f)(m_value);
    }
    template <typename F>
    decltype(auto) withLocked(F&& f) const
    {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(f)(m_value);
    }
    // One step: runs f only when the lock is free; answers whether it ran.
    template <typename F>
    bool tryWithLocked(F&& f)
    {
        std::unique_lock lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return false;
        std::forward<F>(f)(m_value);
        return true;
    }
    T copy() const
    {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

private:
    mutable std::mutex m_mutex;
    T m_value{};
};
