// Reference counting for kit objects: created with a count of 1, released rather than deleted.
// The count itself is safe on any thread; what an object does when it dies is up to the object.
#pragma once

#include <atomic>
#include <utility>

namespace velquin::kit {

// Any thread. The interface every shared kit object answers.
class IObjRef {
 public:
  virtual long AddRef() = 0;
  virtual long Release() = 0;
  // Called once when the count reaches 0; the default deletes the object.
  virtual void OnFinalRelease() = 0;

 protected:
  virtual ~IObjRef() = default;
};

// Any thread. Implements IObjRef on top of a base interface; the count starts at 1 so the
// creator holds the first reference and gives it up with Release().
template <class Base>
class TObjRefImpl : public Base {
 public:
  template <class... Args>
  explicit TObjRefImpl(Args&&... args) : Base(std::forward<Args>(args)...) {}

  long AddRef() override { return ++m_refCount; }
  long Release() override {
    long left = --m_refCount;
    if (left == 0) OnFinalRelease();
    return left;
  }
  void OnFinalRelease() override { delete this; }
  long GetRefCount() const { return m_refCount.load(); }
  // Public so that an object that nobody shares (an event fired synchronously) may live on
  // the stack; shared objects still go through Release().
  ~TObjRefImpl() override = default;

 private:
  std::atomic<long> m_refCount{1};
};

// Any thread (as safe as the object it points to). Holds one reference. Taking a raw pointer
// adds a reference; Adopt() takes over the creator's reference without adding one.
template <class T>
class SAutoRefPtr {
 public:
  SAutoRefPtr() = default;
  SAutoRefPtr(T* p) : m_p(p) {  // NOLINT: implicit on purpose, like a raw pointer
    if (m_p) m_p->AddRef();
  }
  SAutoRefPtr(const SAutoRefPtr& o) : SAutoRefPtr(o.m_p) {}
  SAutoRefPtr(SAutoRefPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  ~SAutoRefPtr() {
    if (m_p) m_p->Release();
  }
  SAutoRefPtr& operator=(const SAutoRefPtr& o) {
    SAutoRefPtr tmp(o);
    std::swap(m_p, tmp.m_p);
    return *this;
  }
  SAutoRefPtr& operator=(SAutoRefPtr&& o) noexcept {
    SAutoRefPtr tmp(std::move(o));
    std::swap(m_p, tmp.m_p);
    return *this;
  }
  static SAutoRefPtr Adopt(T* p) {
    SAutoRefPtr r;
    r.m_p = p;
    return r;
  }
  T* Detach() { return std::exchange(m_p, nullptr); }
  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  operator T*() const { return m_p; }  // NOLINT: eases passing to kit calls

 private:
  T* m_p = nullptr;
};

}  // namespace velquin::kit
