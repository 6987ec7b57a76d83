// The application object: the backend, the resources, the named-ID table, the UI definition,
// the live host windows and the message loop. Created and used on the UI thread; Wakeup of the
// backend is the one entry from other threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/Backend.h"
#include "kit/SResources.h"

namespace velquin::kit {

class SHostWnd;

// UI thread only. Runs the windows: input, events of the notify center, timers, posted
// messages and repaints. Nested runs (a modal box) share its queues.
class SMessageLoop {
 public:
  explicit SMessageLoop(IBackend& backend) : m_backend(backend) {}
  // Runs until the quit message; returns its code.
  int Run();
  // Runs until done() is true or the quit message arrived or the limit passed; returns
  // whether done() became true.
  bool RunUntil(const std::function<bool()>& done,
                std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // One round: waits at most maxWaitMs for input, then delivers whatever is due.
  void RunOnce(int maxWaitMs);
  void PostQuitMessage(int code);
  bool IsQuitting() const { return m_quit; }
  int QuitCode() const { return m_quitCode; }
  // Clears a quit message, so that a loop may be run again (tests).
  void ResetQuit() { m_quit = false; m_quitCode = 0; }

  void SetTimer(SHostWnd* host, uint32_t id, uint32_t elapseMs);
  bool KillTimer(SHostWnd* host, uint32_t id);
  void KillAllTimers(SHostWnd* host);
  bool HasTimer(SHostWnd* host, uint32_t id) const;
  // Runs fn on a later round of the loop.
  void Post(std::function<void()> fn);

 private:
  struct Timer {
    SHostWnd* host;
    uint32_t id;
    std::chrono::milliseconds period;
    std::chrono::steady_clock::time_point due;
  };
  int NextWaitMs(int maxWaitMs) const;
  void FireDueTimers();
  void RunPosted();

  IBackend& m_backend;
  bool m_quit = false;
  int m_quitCode = 0;
  std::vector<Timer> m_timers;
  std::deque<std::function<void()>> m_posted;
};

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
