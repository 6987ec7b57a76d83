// The one cross-thread event dispatcher of the process. Events may be fired from any thread;
// they are delivered on the UI thread (the thread that constructed the notify center).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/Events.h"

namespace velquin::kit {

// UI thread only. Something that wants every delivered event.
class IEventMap {
 public:
  virtual ~IEventMap() = default;
  // Returns true when the event was handled.
  virtual bool HandleEvent(EventArgs* pEvt) = 0;
};

// Construction, destruction, the event set, event maps and FireEventSync: UI thread.
// FireEventAsync: any thread.
class SNotifyCenter : public SEventSet {
 public:
  SNotifyCenter();
  ~SNotifyCenter() override;
  SNotifyCenter(const SNotifyCenter&) = delete;
  SNotifyCenter& operator=(const SNotifyCenter&) = delete;

  static SNotifyCenter& getSingleton() { return *s_instance; }
  static SNotifyCenter* getSingletonPtr() { return s_instance; }

  // Any thread. Takes a reference to the heap event and queues it for the UI thread; the
  // caller releases its own reference afterwards. Events fired by one thread arrive in the
  // order they were fired.
  void FireEventAsync(EventArgs* pEvt);
  // UI thread. Delivers at once; the event may be a local object.
  void FireEventSync(EventArgs* pEvt);

  void RegisterEventMap(IEventMap* map);
  void UnregisterEventMap(IEventMap* map);

  // UI thread. Delivers every queued event, oldest first; called by the message loop. Safe to
  // re-enter from a handler (a nested loop goes on with the same queue, so order holds).
  void DispatchPending();
  // Any thread. Whether events wait for delivery.
  bool HasPending() const;
  // Called (from any thread) after an event was queued, to wake the UI thread's loop.
  void SetWakeHook(std::function<void()> wake);
  bool IsUiThread() const { return std::this_thread::get_id() == m_uiThread; }

 private:
  void Deliver(EventArgs* pEvt);

  static SNotifyCenter* s_instance;
  std::thread::id m_uiThread;
  mutable std::mutex m_lock;
  std::deque<SAutoRefPtr<EventArgs>> m_incoming;  // guarded by m_lock
  std::function<void()> m_wake;                   // guarded by m_lock
  std::deque<SAutoRefPtr<EventArgs>> m_ready;     // UI thread only
  std::vector<IEventMap*> m_maps;                 // UI thread only
};

// UI thread only. Subscribes the deriving object's event map to the notify center for the
// object's whole life.
template <class T>
class TAutoEventMapReg : public IEventMap {
 public:
  TAutoEventMapReg() {
    if (auto* nc = SNotifyCenter::getSingletonPtr()) nc->RegisterEventMap(this);
  }
  ~TAutoEventMapReg() override {
    if (auto* nc = SNotifyCenter::getSingletonPtr()) nc->UnregisterEventMap(this);
  }
  TAutoEventMapReg(const TAutoEventMapReg&) = delete;
  TAutoEventMapReg& operator=(const TAutoEventMapReg&) = delete;
};

}  // namespace velquin::kit
