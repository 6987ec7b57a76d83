// Adapters that feed list views their rows. The list view asks on the UI thread; an adapter
// may read data that other threads fill, under its own lock.
#pragma once

#include <pugixml.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/ObjRef.h"

namespace velquin::kit {

class SWindow;

// UI thread only. Told when the adapter's data changed.
class ILvDataSetObserver : public IObjRef {
 public:
  virtual void onChanged() = 0;
};

// UI thread only. Rows of a list view.
class ILvAdapter : public IObjRef {
 public:
  virtual void registerDataSetObserver(ILvDataSetObserver* observer) = 0;
  virtual void unregisterDataSetObserver(ILvDataSetObserver* observer) = 0;
  virtual int getCount() = 0;
  // Fills the row window pItem for the row at position; xmlTemplate is the list's row
  // template, for building the row's children the first time (pItem->InitFromXml).
  virtual void getView(int position, SWindow* pItem, pugi::xml_node xmlTemplate) = 0;
  virtual void InitByTemplate(pugi::xml_node xmlTemplate) = 0;
};

// UI thread only. Rows of a multi-column list view: each column's part of a row is the row's
// child window named GetColumnName(column).
class IMcAdapter : public ILvAdapter {
 public:
  virtual std::string GetColumnName(int iCol) const = 0;
  virtual bool IsColumnVisible(int iCol) const = 0;
};

// UI thread only. Keeps the observers and gives every question but the count and the views
// the kit's default answer.
template <class BaseItf>
class LvAdapterImpl : public BaseItf {
 public:
  ~LvAdapterImpl() override {
    for (ILvDataSetObserver* o : m_observers) o->Release();
  }
  void registerDataSetObserver(ILvDataSetObserver* observer) override {
    if (!observer || std::find(m_observers.begin(), m_observers.end(), observer) != m_observers.end()) return;
    observer->AddRef();
    m_observers.push_back(observer);
  }
  void unregisterDataSetObserver(ILvDataSetObserver* observer) override {
    auto it = std::find(m_observers.begin(), m_observers.end(), observer);
    if (it == m_observers.end()) return;
    m_observers.erase(it);
    observer->Release();
  }
  // Tells every observer that the data changed; list views then ask for the rows again.
  void notifyDataSetChanged() {
    std::vector<ILvDataSetObserver*> copy = m_observers;
    for (ILvDataSetObserver* o : copy) o->onChanged();
  }
  void InitByTemplate(pugi::xml_node) override {}

 private:
  std::vector<ILvDataSetObserver*> m_observers;
};

// UI thread only. The base for multi-column adapters: every column visible.
class SMcAdapterBase : public TObjRefImpl<LvAdapterImpl<IMcAdapter>> {
 public:
  bool IsColumnVisible(int) const override { return true; }
};

}  // namespace velquin::kit
