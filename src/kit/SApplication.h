// The application object: the backend, the resources, the named-ID table, the UI definition,
// the live host windows and the message loop (SMessageLoop). Created and used on the UI
// thread; Wakeup of the backend is the one entry from other threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/Backend.h"
#include "kit/SMessageLoop.h"
#include "kit/SNamedID.h"
#include "kit/SResProvider.h"
#include "kit/SUiDef.h"

namespace velquin::kit {

class SHostWnd;

class SApplication {
 public:
  // hostClassName becomes the window class of every host window.
  SApplication(std::unique_ptr<IBackend> backend, std::string hostClassName);
  ~SApplication();
  SApplication(const SApplication&) = delete;
  SApplication& operator=(const SApplication&) = delete;

  static SApplication* getSingletonPtr() { return s_instance; }
  static SApplication& getSingleton() { return *s_instance; }

  // Loads the kit's system resources (the system skins) through the provider, which is used
  // only during this call.
  bool LoadSystemNamedResource(SResProvider* provider);
  // Registers the named-ID table; sorted declares it sorted by name already.
  void InitXmlNamedID(const SNamedIdEntry* entries, int count, bool sorted);
  // Registers the provider (the application keeps a reference) and loads the UI definition.
  bool AddResProvider(SResProvider* provider, std::string_view uidef = "uidef:xml_init");

  const SUiDef& GetUiDef() const { return m_uiDef; }
  const SNamedID& GetNamedID() const { return m_namedId; }
  SResProvider* GetResProvider() const { return m_provider.get(); }
  const std::string& GetHostClassName() const { return m_className; }
  IBackend& GetBackend() { return *m_backend; }
  SMessageLoop& GetMsgLoop() { return m_loop; }

  // Runs the message loop with mainWnd as the application's main window; returns the quit
  // code. Destroys the main window first if it still exists.
  int Run(SHostWnd* mainWnd);

  // Host windows register while they exist, so the loop can repaint them.
  void AddHost(SHostWnd* host);
  void RemoveHost(SHostWnd* host);
  bool IsLiveHost(const SHostWnd* host) const;
  const std::vector<SHostWnd*>& Hosts() const { return m_hosts; }
  // Repaints every host window that asked for it.
  void PaintDirtyHosts();

 private:
  static SApplication* s_instance;
  std::unique_ptr<IBackend> m_backend;
  std::string m_className;
  SMessageLoop m_loop;
  SUiDef m_uiDef;
  SNamedID m_namedId;
  SAutoRefPtr<SResProvider> m_provider;
  std::vector<SHostWnd*> m_hosts;
};

}  // namespace velquin::kit
