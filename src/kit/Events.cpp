/*
 * Fills new events from their sender, leaving the defaults for a null one, and keeps the
 * registered event IDs.
 */
#include "kit/Events.h"

namespace velquin::kit {

EventArgs::EventArgs(SObject* pSender) : sender(pSender) {
  if (pSender) {
    idFrom = pSender->GetID();
    nameFrom = pSender->GetName();
  }
}

bool SEventSet::addEvent(int id, const std::string& name) {
  // For a duplicate ID, emplace keeps the first name.
  return m_events.emplace(id, name).second;
}

bool SEventSet::removeEvent(int id) { return m_events.erase(id) != 0; }

}  // namespace velquin::kit
