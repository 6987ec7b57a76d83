// The kit's base object: reference counted, with a class name for class tests. The count is
// safe on any thread; everything else of a kit window is UI thread only.
#pragma once

#include <string>
#include <string_view>

#include "kit/ObjRef.h"

namespace velquin::kit {

class SObject : public IObjRef {
 public:
  ~SObject() override = default;
  // The kit class name ("text", "button", "eventargs", ...).
  virtual const char* GetObjectClass() const = 0;
  // True for the object's own class name and the names of the classes it derives from.
  virtual bool IsClass(std::string_view name) const { return name == GetObjectClass(); }
  virtual int GetID() const { return 0; }
  virtual std::string GetName() const { return {}; }
};

// Gives a class its kit name and makes IsClass accept it besides the base's names.
#define VELQUIN_KIT_CLASS(ThisClass, kitName, BaseClass)                              \
 public:                                                                             \
  static const char* GetClassName() { return kitName; }                             \
  const char* GetObjectClass() const override { return kitName; }                   \
  bool IsClass(std::string_view name) const override {                              \
    return name == std::string_view(kitName) || BaseClass::IsClass(name);            \
  }                                                                                  \
                                                                                     \
 private:

// Class test by kit name: the object as T when it is of class T (or derived), else null.
template <class T, class O>
T* sobj_cast(O* obj) {
  if (obj && obj->IsClass(T::GetClassName())) return static_cast<T*>(obj);
  return nullptr;
}

}  // namespace velquin::kit
