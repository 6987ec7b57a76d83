// Event arguments that kit windows fire and that the notify center carries between threads.
// An event object may be created on any thread; once fired it belongs to the UI thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "kit/SObject.h"

namespace velquin::kit {

// Any thread until fired, then UI thread. The base of every event: who sent it (a kit object,
// not owned), the sender's ID and name read when the event is made, how often it was handled
// and whether it may bubble further.
class EventArgs : public TObjRefImpl<SObject> {
 public:
  explicit EventArgs(SObject* pSender);
  static const char* GetClassName() { return "eventargs"; }
  const char* GetObjectClass() const override { return "eventargs"; }
  // The event's numeric ID.
  virtual int GetID() const override = 0;

  SObject* sender = nullptr;
  int idFrom = 0;
  std::string nameFrom;
  int handled = 0;
  bool bubbleUp = true;
};

// Any thread until fired. Gives an event class T its ID (T::EventID) and class name
// (T::GetClassName()); its class test accepts its own name and "eventargs".
template <class T>
class TplEventArgs : public EventArgs {
 public:
  explicit TplEventArgs(SObject* pSender) : EventArgs(pSender) {}
  int GetID() const override { return T::EventID; }
  const char* GetObjectClass() const override { return T::GetClassName(); }
  bool IsClass(std::string_view name) const override {
    return name == T::GetClassName() || name == EventArgs::GetClassName();
  }
};

// The command event: a button or image button was clicked.
class EventCmd : public TplEventArgs<EventCmd> {
 public:
  static constexpr int EventID = 10000;
  static const char* GetClassName() { return "on_command"; }
  explicit EventCmd(SObject* pSender) : TplEventArgs(pSender) {}
};

// UI thread only. The set of event IDs that may be delivered, each with a name.
class SEventSet {
 public:
  virtual ~SEventSet() = default;
  // Registers an ID; false when it was registered already.
  bool addEvent(int id, const std::string& name);
  // Unregisters an ID; false when it was not registered.
  bool removeEvent(int id);
  bool isEventPresent(int id) const { return m_events.count(id) != 0; }

 private:
  std::map<int, std::string> m_events;
};

}  // namespace velquin::kit
