// The kit's window: a node of a host window's tree that lays itself out, paints itself and
// takes input. UI thread only.
#pragma once

#include <pugixml.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/Events.h"
#include "kit/Geometry.h"
#include "kit/ISkinObj.h"
#include "kit/LayoutPos.h"
#include "kit/SPainter.h"

namespace velquin::kit {

class SHostWnd;

// Keys the kit's windows understand; letters and digits are their ASCII codes.
enum KitKey : int {
  kKeyTab = 9,
  kKeyReturn = 13,
  kKeyEscape = 27,
  kKeySpace = 32,
  kKeyUp = 0x10001,
  kKeyDown,
  kKeyPageUp,
  kKeyPageDown,
  kKeyHome,
  kKeyEnd,
};
enum KitMod : unsigned { kModCtrl = 1, kModShift = 2 };

// Window states used for skins: normal, hover, pressed, disabled.
enum WndState : int { kStateNormal = 0, kStateHover = 1, kStatePushDown = 2, kStateDisabled = 3 };

// The text colour of disabled controls.
inline constexpr Color kDisabledTextColor = Color::Rgb(0xa0, 0xa0, 0xa0);
// The ring around the control that has the keyboard's focus.
inline constexpr Color kFocusRingColor = Color::Rgb(0x1a, 0x73, 0xe8);

class SWindow : public TObjRefImpl<SObject> {
  VELQUIN_KIT_CLASS(SWindow, "window", SObject)
 public:
  SWindow();
  ~SWindow() override;
  SWindow(const SWindow&) = delete;
  SWindow& operator=(const SWindow&) = delete;

  // --- tree ---
  SWindow* GetParent() const { return m_parent; }
  SHostWnd* GetHostWnd() const;
  const std::vector<SAutoRefPtr<SWindow>>& GetChildren() const { return m_children; }
  size_t GetChildrenCount() const { return m_children.size(); }
  // Appends a child; the tree takes its own reference.
  void InsertChild(SWindow* child);
  void DestroyAllChildren();
  bool IsDescendantOf(const SWindow* ancestor) const;
  // Gives a window that is not in the tree (a list view's row) a parent, so that it finds
  // its host and inherits colours, without being one of the parent's children.
  void SetDetachedParent(SWindow* parent) { m_parent = parent; }

  // Applies the element's attributes to this window and builds its child elements as
  // children; the element's text, if any, becomes the window text.
  virtual bool InitFromXml(pugi::xml_node xmlNode);
  // Builds one child per element of the node.
  void CreateChildren(pugi::xml_node xmlNode);
  // Sets one layout attribute; false when the window does not know it.
  virtual bool SetAttribute(std::string_view name, std::string_view value);
  // Called after all attributes and children of an element are set.
  virtual void OnInitFinished(pugi::xml_node) {}

  // --- identity and lookup ---
  int GetID() const override { return m_id; }
  std::string GetName() const override { return m_name; }
  // Searches descendants (depth -1: all levels, 1: children only).
  SWindow* FindChildByID(int id, int depth = -1) const;
  SWindow* FindChildByName(std::string_view name, int depth = -1) const;
  SWindow* FindChildByIDAndClass(int id, std::string_view cls, int depth = -1) const;
  SWindow* FindChildByNameAndClass(std::string_view name, std::string_view cls, int depth = -1) const;
  // Finds a descendant of class T; on a miss writes the kit's diagnostic and gives null.
  template <class T>
  T* FindChildByID2(int id, int depth = -1) const {
    SWindow* w = FindChildByIDAndClass(id, T::GetClassName(), depth);
    if (!w) ReportMissByID(T::GetClassName(), id, depth);
    return static_cast<T*>(w);
  }
  template <class T>
  T* FindChildByName2(std::string_view name, int depth = -1) const {
    SWindow* w = FindChildByNameAndClass(name, T::GetClassName(), depth);
    if (!w) ReportMissByName(T::GetClassName(), name, depth);
    return static_cast<T*>(w);
  }

  // --- state ---
  virtual void SetWindowText(std::string_view text);
  const std::string& GetWindowText() const { return m_text; }
  // Enables or disables the window; update repaints at once.
  void EnableWindow(bool enable, bool update = false);
  bool IsDisabled(bool checkParent = false) const;
  // Shows or hides the window; update repaints at once.
  void SetVisible(bool visible, bool update = false);
  bool IsVisible(bool checkParent = false) const;
  // Marks the host for repainting.
  void Invalidate() const;
  // Marks the host for a new layout (content-sized windows change with their text).
  void RequestRelayout() const;

  // --- layout ---
  const CRect& GetWindowRect() const { return m_rect; }
  // The rectangle in which children are laid out.
  virtual CRect GetChildrenLayoutRect() const { return m_rect; }
  // Size from the content, for positions that give only a point.
  virtual CSize GetDesiredSize() const;
  // Places the window and lays out its children.
  void Move(const CRect& rc);
  virtual void UpdateChildrenPosition();

  // --- style ---
  FontDesc GetFont() const;
  // The text colour in effect: the window's own, else its parent's, else black.
  Color GetEffectiveTextColor() const;
  void SetTextColor(std::optional<Color> color) {
    if (m_colorText == color) return;
    m_colorText = color;
    Invalidate();
  }
  ISkinObj* GetSkin() const { return m_skin; }
  int GetState() const;

  // --- painting ---
  void PaintTree(SPainter& painter);
  virtual void OnPaint(SPainter& painter);
  virtual void OnPaintChildren(SPainter& painter);

  // --- input ---
  // The deepest visible window under the point that takes the mouse.
  virtual SWindow* HitTest(CPoint pt);
  // Whether the window takes mouse input (windows that do not pass it to their parent).
  virtual bool WantsMouse() const { return false; }
  virtual bool IsFocusable() const { return false; }
  virtual void OnMouseEnter() {}
  virtual void OnMouseLeave() {}
  virtual void OnLButtonDown(CPoint) {}
  virtual void OnLButtonUp(CPoint) {}
  virtual void OnLButtonDblClk(CPoint pt) { OnLButtonDown(pt); }
  virtual void OnMouseMove(CPoint) {}
  // delta > 0 scrolls up; true when used.
  virtual bool OnMouseWheel(CPoint, int) { return false; }
  // true when used.
  virtual bool OnKeyDown(int, unsigned) { return false; }
  virtual void OnSetFocus() {}
  virtual void OnKillFocus() {}
  void SetHover(bool hover);
  void SetPushDown(bool down);

  // Passes an event up to the host window's event handler.
  bool FireEvent(EventArgs& evt);
  // Fires the command event with this window as its sender.
  bool FireCommand();

  // Builds a window for a layout tag; null for an unknown tag.
  static SAutoRefPtr<SWindow> CreateByTag(std::string_view tag);

 protected:
  void ReportMissByID(const char* cls, int id, int depth) const;
  void ReportMissByName(const char* cls, std::string_view name, int depth) const;

  SWindow* m_parent = nullptr;
  std::vector<SAutoRefPtr<SWindow>> m_children;
  int m_id = 0;
  std::string m_name;
  std::string m_text;
  bool m_visible = true;
  bool m_disabled = false;
  bool m_hover = false;
  bool m_pushDown = false;
  bool m_clipClient = false;
  CRect m_rect;
  SwndPos m_pos;
  std::string m_fontAttr;
  std::optional<Color> m_colorText;
  std::optional<Color> m_colorBkgnd;
  ISkinObj* m_skin = nullptr;  // owned by the UI definition
  std::string m_tip;
};

}  // namespace velquin::kit
