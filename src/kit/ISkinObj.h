// A skin: draws one of its states into a rectangle. UI thread only.
#pragma once

#include "kit/Geometry.h"
#include "kit/SObject.h"
#include "kit/SPainter.h"

namespace velquin::kit {

class ISkinObj : public TObjRefImpl<SObject> {
  VELQUIN_KIT_CLASS(ISkinObj, "skin", SObject)
 public:
  virtual void Draw(SPainter& painter, const CRect& rc, int state, double alpha = 1.0) const = 0;
  virtual CSize GetSkinSize() const = 0;
  virtual int GetStates() const = 0;
};

}  // namespace velquin::kit
