#pragma once
// Scratch array that lives on the stack when it holds at most N elements.

#include <cstddef>

namespace OrlithSDK {

template <typename T, std::size_t N>
class Scratch {
public:
    explicit Scratch(std::size_t n) : m_heap(n > N ? new T[n] : nullptr) {}
    ~Scratch() { delete[] m_heap; }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    T* get() { return m_heap ? m_heap : m_stack; }

private:
    T m_stack[N];
    T* m_heap;
};

}  // namespace OrlithSDK
