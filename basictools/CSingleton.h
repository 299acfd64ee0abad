#pragma once

#include <atomic>
#include <memory>
#include <mutex>

// Process-wide instance of T, created on first use and destroyed explicitly
// (or by the static destructor of m_pSingleton at exit).
//
// m_pSingleton owns the object; sInstance mirrors its pointer as an atomic so the
// lock-free first test of getInstance() never reads the unique_ptr while another
// thread writes it, and a thread that sees the pointer also sees the finished object.
template <class T>
class CSingleton
{
public:
    static T* getInstance()
    {
        if (T* p = sInstance.load(std::memory_order_acquire))
            return p;
        std::lock_guard<std::mutex> lock(mMutex);
        if (!m_pSingleton)
        {
            m_pSingleton.reset(new T());
            sInstance.store(m_pSingleton.get(), std::memory_order_release);
        }
        return m_pSingleton.get();
    }

    static void destroyInstance()
    {
        getInstance();
        std::lock_guard<std::mutex> lock(mMutex);
        if (m_pSingleton)
        {
            sInstance.store(nullptr, std::memory_order_release);
            std::unique_ptr<T> doomed(std::move(m_pSingleton));
            doomed.reset();
        }
    }

protected:
    static std::unique_ptr<T> m_pSingleton;
    static std::mutex mMutex;

private:
    static std::atomic<T*> sInstance;
};

template <class T>
std::unique_ptr<T> CSingleton<T>::m_pSingleton;
template <class T>
std::mutex CSingleton<T>::mMutex;
template <class T>
std::atomic<T*> CSingleton<T>::sInstance{nullptr};
