// The events that carry an update session's reports to the window's UI thread. Created on
// any thread (the session's sink); once fired they belong to the UI thread.
#pragma once

#include <memory>

#include "core/ManifestEntry.h"
#include "kit/Events.h"
#include "update/ErrorKind.h"
#include "update/SessionSink.h"

namespace velquin {

class ErrorEvent : public kit::TplEventArgs<ErrorEvent> {
 public:
  static constexpr int EventID = 10000001;
  static const char* GetClassName() { return "on_error"; }
  explicit ErrorEvent(kit::SObject* sender) : TplEventArgs(sender) {}
  ErrorKind errorKind = ErrorKind::None;
  int networkCode = 0;
};

// The manifest was read: the offer.
class GetVersionEvent : public kit::TplEventArgs<GetVersionEvent> {
 public:
  static constexpr int EventID = 10000002;
  static const char* GetClassName() { return "on_get_version"; }
  explicit GetVersionEvent(kit::SObject* sender) : TplEventArgs(sender) {}
  Offer offer;
};

// One manifest entry is current (installed now, or already); entry is empty when no entry
// is meant.
class CountEvent : public kit::TplEventArgs<CountEvent> {
 public:
  static constexpr int EventID = 10000003;
  static const char* GetClassName() { return "on_download_count"; }
  explicit CountEvent(kit::SObject* sender) : TplEventArgs(sender) {}
  std::shared_ptr<ManifestEntry> entry;
};

// Every entry is current and the version is recorded: the update is complete.
class FinishedEvent : public kit::TplEventArgs<FinishedEvent> {
 public:
  static constexpr int EventID = 10000005;
  static const char* GetClassName() { return "on_finished"; }
  explicit FinishedEvent(kit::SObject* sender) : TplEventArgs(sender) {}
};

// Every entry has its outcome and at least one failed: the update ended without recording
// the version.
class IncompleteEvent : public kit::TplEventArgs<IncompleteEvent> {
 public:
  static constexpr int EventID = 10000006;
  static const char* GetClassName() { return "on_incomplete"; }
  explicit IncompleteEvent(kit::SObject* sender) : TplEventArgs(sender) {}
};

}  // namespace velquin
