#include "kit/SNotifyCenter.h"

#include <algorithm>
#include <cassert>

#include "kit/SApplication.h"

namespace velquin::kit {

SNotifyCenter* SNotifyCenter::s_instance = nullptr;

SNotifyCenter::SNotifyCenter() : m_uiThread(std::this_thread::get_id()) {
  assert(s_instance == nullptr);
  s_instance = this;
  if (SApplication* app = SApplication::getSingletonPtr()) {
    IBackend* backend = &app->GetBackend();
    m_wake = [backend] { backend->Wakeup(); };
  }
}

SNotifyCenter::~SNotifyCenter() {
  s_instance = nullptr;
  // Events still queued are dropped; their references go with the queues.
}

void SNotifyCenter::SetWakeHook(std::function<void()> wake) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_wake = std::move(wake);
}

void SNotifyCenter::FireEventAsync(EventArgs* pEvt) {
  if (!pEvt) return;
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_incoming.emplace_back(pEvt);
    wake = m_wake;
  }
  // Woken outside the lock so a slow wake never holds up other producers.
  if (wake) wake();
}

void SNotifyCenter::FireEventSync(EventArgs* pEvt) {
  assert(IsUiThread());
  if (pEvt) Deliver(pEvt);
}

bool SNotifyCenter::HasPending() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return !m_incoming.empty();
}

void SNotifyCenter::DispatchPending() {
  assert(IsUiThread());
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& e : m_incoming) m_ready.push_back(std::move(e));
    m_incoming.clear();
  }
  // One at a time from the front: a handler that runs a nested loop continues with the
  // events behind it, so no event overtakes an older one.
  while (!m_ready.empty()) {
    SAutoRefPtr<EventArgs> evt = std::move(m_ready.front());
    m_ready.pop_front();
    Deliver(evt.get());
  }  // the kit's reference goes here, after delivery
}

void SNotifyCenter::Deliver(EventArgs* pEvt) {
  if (!isEventPresent(pEvt->GetID())) return;  // only registered IDs reach a handler
  // A handler may subscribe or unsubscribe maps; walk a snapshot and skip maps gone since.
  std::vector<IEventMap*> maps = m_maps;
  for (IEventMap* map : maps) {
    if (std::find(m_maps.begin(), m_maps.end(), map) == m_maps.end()) continue;
    if (map->HandleEvent(pEvt)) ++pEvt->handled;
  }
}

void SNotifyCenter::RegisterEventMap(IEventMap* map) {
  assert(IsUiThread());
  if (std::find(m_maps.begin(), m_maps.end(), map) == m_maps.end()) m_maps.push_back(map);
}

void SNotifyCenter::UnregisterEventMap(IEventMap* map) {
  assert(IsUiThread());
  m_maps.erase(std::remove(m_maps.begin(), m_maps.end(), map), m_maps.end());
}

}  // namespace velquin::kit
