#pragma once

#include <set>

namespace Norvale {

template <class E>
class IEventListener
{
public:
    virtual ~IEventListener() = default;
    virtual void notify(const E& event) = 0;
};

// Synchronous publish/subscribe for one event type. No lock: adding, removing and
// notifying all happen on one thread. The source does not own its listeners.
template <class E>
class EventSource
{
public:
    virtual ~EventSource() = default;

    void AddListener(IEventListener<E>* listener) { mListeners.insert(listener); }

    void RemoveListener(IEventListener<E>* listener) { mListeners.erase(listener); }

    // Listeners are called in ascending address order, the order of the set.
    void NotifyListeners(const E& event)
    {
        for (IEventListener<E>* listener : mListeners)
        {
            if (listener != nullptr)
                listener->notify(event);
        }
    }

protected:
    std::set<IEventListener<E>*> mListeners;
};

} // namespace Norvale
