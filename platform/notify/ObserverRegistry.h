#pragma once

#include "platform/core/Guarded.h"
#include "platform/notify/Notification.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// The observer list both notification centres keep. Observers run without the lock, so they may add or remove
// observers (themselves included): one removed by an earlier observer during a delivery is skipped, one added
// during it waits for the next delivery.
template <typename Object>
class ObserverRegistry {
public:
    using Observer = std::function<void(const Notification&)>;
    using Token = quint64;

    Token add(const QString& name, Observer observer, Object object)
    {
        auto shared = std::make_shared<Observer>(std::move(observer));
        return m_state.withLocked([&](State& s) {
            const Token token = s.nextToken++;
            s.registrations.push_back(Registration{token, name, std::move(object), std::move(shared)});
            return token;
        });
    }

    void remove(Token token)
    {
        // Released outside the lock: the observer's captures may own things whose destructors post.
        std::shared_ptr<Observer> released;
        m_state.withLocked([&](State& s) {
            const auto it = std::find_if(s.registrations.begin(), s.registrations.end(),
                                         [&](const Registration& r) { return r.token == token; });
            if (it == s.registrations.end())
                return;
            released = std::move(it->observer);
            s.registrations.erase(it);
        });
    }

    // Calls every observer whose name (empty = any) and object (matches(object) = true) fit.
    template <typename Matches>
    void deliver(const Notification& notification, Matches&& objectMatches)
    {
        std::vector<std::pair<Token, std::shared_ptr<Observer>>> snapshot;
        m_state.withLocked([&](State& s) {
            for (const Registration& r : s.registrations) {
                if ((r.name.isEmpty() || r.name == notification.name) && objectMatches(r.object))
                    snapshot.emplace_back(r.token, r.observer);
            }
        });
        for (const auto& [token, observer] : snapshot) {
            const bool stillRegistered = m_state.withLocked([&](const State& s) {
                return std::any_of(s.registrations.begin(), s.registrations.end(),
                                   [&](const Registration& r) { return r.token == token; });
            });
            if (stillRegistered)
                (*observer)(notification);
        }
    }

private:
    struct Registration {
        Token token = 0;
        QString name;
        Object object;
        std::shared_ptr<Observer> observer;
    };
    struct State {
        Token nextToken = 1;
        std::vector<Registration> registrations;
    };
    Guarded<State> m_state;
};
