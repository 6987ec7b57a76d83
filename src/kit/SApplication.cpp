/*
 * Ties the backend, resources, host windows and message loop together for one application instance
 * at a time. Host windows are held as plain pointers without ownership, so they have to be removed
 * before they die. Registering a host also connects the notify center to the backend, so that its
 * wake hook can wake the loop.
 */
#include "kit/SApplication.h"

#include <algorithm>
#include <cassert>

#include "kit/SHostWnd.h"
#include "kit/SNotifyCenter.h"

namespace velquin::kit {

SApplication* SApplication::s_instance = nullptr;

// The loop is built from the backend, so m_backend must stay declared before m_loop.
SApplication::SApplication(std::unique_ptr<IBackend> backend, std::string hostClassName)
    : m_backend(std::move(backend)), m_className(std::move(hostClassName)), m_loop(*m_backend) {
  assert(s_instance == nullptr);
  s_instance = this;
}

SApplication::~SApplication() {
  // A notify center that outlives the application must not wake a backend that is gone.
  if (auto* nc = SNotifyCenter::getSingletonPtr()) nc->SetWakeHook(nullptr);
  s_instance = nullptr;
}

bool SApplication::LoadSystemNamedResource(SResProvider* provider) {
  return m_uiDef.LoadSystemSkins(provider);
}

void SApplication::InitXmlNamedID(const SNamedIdEntry* entries, int count, bool sorted) {
  m_namedId.Init(entries, count, sorted);
}

bool SApplication::AddResProvider(SResProvider* provider, std::string_view uidef) {
  // The provider is kept even when loading the definition fails.
  m_provider = provider;
  return m_uiDef.Load(provider, uidef);
}

int SApplication::Run(SHostWnd* mainWnd) {
  int code = m_loop.Run();
  if (mainWnd && mainWnd->IsWindow()) mainWnd->DestroyWindow();
  return code;
}

void SApplication::AddHost(SHostWnd* host) {
  if (!IsLiveHost(host)) m_hosts.push_back(host);
  // The notify center may have been made after the application; make sure it can wake us.
  if (auto* nc = SNotifyCenter::getSingletonPtr()) {
    // The hook captures the plain backend pointer; the destructor removes the hook before the
    // backend is destroyed.
    IBackend* backend = m_backend.get();
    nc->SetWakeHook([backend] { backend->Wakeup(); });
  }
}

void SApplication::RemoveHost(SHostWnd* host) {
  m_hosts.erase(std::remove(m_hosts.begin(), m_hosts.end(), host), m_hosts.end());
}

bool SApplication::IsLiveHost(const SHostWnd* host) const {
  return std::find(m_hosts.begin(), m_hosts.end(), host) != m_hosts.end();
}

void SApplication::PaintDirtyHosts() {
  // Walks a copy because painting may add or remove hosts; the check below skips those removed
  // meanwhile.
  std::vector<SHostWnd*> hosts = m_hosts;
  for (SHostWnd* h : hosts) {
    if (IsLiveHost(h)) h->UpdateWindow();
  }
}

}  // namespace velquin::kit
