// An owning interface pointer: one reference, released at scope end.
#pragma once
#include <unknwn.h>

#include <utility>

namespace qel {

template <typename T>
class com_ptr {
 public:
  com_ptr() noexcept = default;
  com_ptr(std::nullptr_t) noexcept {}
  com_ptr(const com_ptr& other) noexcept : m_ptr(other.m_ptr) {
    if (m_ptr) m_ptr->AddRef();
  }
  com_ptr(com_ptr&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
  com_ptr& operator=(const com_ptr& other) noexcept {
    if (this != &other) com_ptr(other).swap(*this);
    return *this;
  }
  com_ptr& operator=(com_ptr&& other) noexcept {
    com_ptr(std::move(other)).swap(*this);
    return *this;
  }
  void swap(com_ptr& other) noexcept { std::swap(m_ptr, other.m_ptr); }
  ~com_ptr() { reset(); }

  // Takes over a reference the caller already owns.
  static com_ptr attach(T* p) noexcept {
    com_ptr r;
    r.m_ptr = p;
    return r;
  }
  // Adds a reference of its own.
  static com_ptr copy(T* p) noexcept {
    if (p) p->AddRef();
    return attach(p);
  }

  T* get() const noexcept { return m_ptr; }
  T* operator->() const noexcept { return m_ptr; }
  explicit operator bool() const noexcept { return m_ptr != nullptr; }
  T** put() noexcept {
    reset();
    return &m_ptr;
  }
  void** put_void() noexcept { return reinterpret_cast<void**>(put()); }
  // Hands the reference to the caller.
  T* detach() noexcept { return std::exchange(m_ptr, nullptr); }
  void reset() noexcept {
    if (T* p = std::exchange(m_ptr, nullptr)) p->Release();
  }

 private:
  T* m_ptr = nullptr;
};

}  // namespace qel
