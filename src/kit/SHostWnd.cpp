#include "kit/SHostWnd.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "kit/DisplayScale.h"
#include "kit/KitLog.h"
#include "kit/Messages.h"
#include "kit/SApplication.h"

namespace velquin::kit {

SHostWnd::SHostWnd(std::string_view layoutName) : m_layoutName(layoutName) {}

SHostWnd::~SHostWnd() {
  if (IsWindow()) {
    // The object goes before its window: take the window down without the message map,
    // which belongs to a subclass that is already gone.
    ClearInputRefs();
    // The application may be gone already. While it lives, its timers and host list refer to this
    // object, so both entries must go.
    if (SApplication* app = SApplication::getSingletonPtr()) {
      app->GetMsgLoop().KillAllTimers(this);
      app->RemoveHost(this);
    }
    DestroyAllChildren();
    m_native.reset();
  }
}

// Takes the attributes of the layout's top element from BuildFromLayout. Size, title and icons are
// only stored here; CreateEx applies them once WM_CREATE has returned.
bool SHostWnd::SetAttribute(std::string_view name, std::string_view value) {
  SApplication* app = SApplication::getSingletonPtr();
  std::string v(value);
  if (name == "title") {
    m_title = app ? app->GetUiDef().ResolveString(value) : v;
  } else if (name == "width") {
    m_width = std::atoi(v.c_str());
  } else if (name == "height") {
    m_height = std::atoi(v.c_str());
  } else if (name == "wndType") {
    m_wndType = v;
  } else if (name == "bigIcon") {
    m_bigIcon = v;
  } else if (name == "smallIcon") {
    m_smallIcon = v;
  } else if (name == "appWnd") {
    m_appWnd = std::atoi(v.c_str()) != 0;
  } else if (name == "resizable" || name == "translucent" || name == "margin") {
    // The kit's host windows have a fixed size and are opaque.
  } else {
    return SWindow::SetAttribute(name, value);
  }
  return true;
}

// Text given through SetLayoutXml wins over the resource. The top element's attributes configure
// the host itself, and its "root" child describes the controls; a layout without "root" still
// succeeds and gives a window with no controls.
bool SHostWnd::BuildFromLayout() {
  std::string_view xml = m_layoutXml;
  SApplication* app = SApplication::getSingletonPtr();
  if (xml.empty() && app && app->GetResProvider()) {
    auto [type, name] = SplitResId(m_layoutName);
    xml = app->GetResProvider()->GetRawBuffer(type, name);
  }
  pugi::xml_document doc;
  if (xml.empty() || !doc.load_buffer(xml.data(), xml.size())) {
    KitLog("layout " + m_layoutName + " not found or malformed");
    return false;
  }
  pugi::xml_node top = doc.document_element();
  for (pugi::xml_attribute a : top.attributes()) SetAttribute(a.name(), a.value());
  pugi::xml_node root = top.child("root");
  if (root) InitFromXml(root);
  return true;
}

bool SHostWnd::CreateEx(SHostWnd* owner, int x, int y, int cx, int cy) {
  SApplication* app = SApplication::getSingletonPtr();
  if (!app || IsWindow()) return false;
  m_owner = owner;
  NativeWindowDesc desc;
  desc.className = app->GetHostClassName();
  m_scale = app->GetBackend().Scale();
  // With a size of 0 the real size is unknown until the layout is read, so the window starts at 1
  // pixel and is resized below.
  desc.width = std::max(1, ToDevice(cx, m_scale));
  desc.height = std::max(1, ToDevice(cy, m_scale));
  desc.owner = owner;
  m_native = app->GetBackend().CreateNativeWindow(this, desc);
  if (!m_native) return false;
  // The host is listed before WM_CREATE, so a message posted by a create handler finds it live.
  app->AddHost(this);
  SendMessage(WM_CREATE, 0, 0);
  // A size passed by the caller overrides the one the layout has just set. With cx 0 and a layout
  // width of 400, a scale of 1.5 gives a native width of 600.
  if (cx > 0) m_width = cx;
  if (cy > 0) m_height = cy;
  m_width = std::max(1, m_width);
  m_height = std::max(1, m_height);
  m_native->Resize(ToDevice(m_width, m_scale), ToDevice(m_height, m_scale));
  // The position is passed on unscaled, unlike the size.
  m_native->Move(x, y);
  m_native->SetTitle(m_title);
  SAutoRefPtr<SImage> big = m_bigIcon.empty() ? SAutoRefPtr<SImage>() : app->GetUiDef().LoadIcon(m_bigIcon);
  SAutoRefPtr<SImage> small = m_smallIcon.empty() ? SAutoRefPtr<SImage>() : app->GetUiDef().LoadIcon(m_smallIcon);
  if (big || small) m_native->SetIcons(big.get(), small.get());
  RequestLayout();
  return true;
}

bool SHostWnd::DestroyWindow() {
  if (!IsWindow()) return false;
  // This must come while the native window still exists, because SendMessage drops messages
  // without one. The handlers therefore still see the controls.
  SendMessage(WM_DESTROY, 0, 0);
  SApplication* app = SApplication::getSingletonPtr();
  if (app) {
    app->GetMsgLoop().KillAllTimers(this);
    app->RemoveHost(this);
  }
  // The input references go before the children, so no input is routed to a destroyed control.
  ClearInputRefs();
  DestroyAllChildren();
  m_native.reset();
  m_frame = nullptr;
  if (app && m_wndType == "appMain") app->GetMsgLoop().PostQuitMessage(1);
  return true;
}

intptr_t SHostWnd::SendMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (!IsWindow()) return 0;  // a window that is gone takes no messages
  intptr_t result = 0;
  // A message handled by the map never reaches DefWindowProc. A subclass that handles WM_CREATE
  // and still wants its controls built must return false from the map.
  if (ProcessWindowMessage(msg, wParam, lParam, result)) return result;
  return DefWindowProc(msg, wParam, lParam);
}

void SHostWnd::PostMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  SApplication* app = SApplication::getSingletonPtr();
  if (!app) return;
  // Only the raw values are captured, so anything wParam or lParam points to must stay valid until
  // the loop delivers the message.
  app->GetMsgLoop().Post([this, msg, wParam, lParam] {
    // A message posted to a window that is gone meanwhile is dropped.
    if (SApplication* a = SApplication::getSingletonPtr(); a && a->IsLiveHost(this)) {
      SendMessage(msg, wParam, lParam);
    }
  });
}

bool SHostWnd::ProcessWindowMessage(uint32_t, uintptr_t, intptr_t, intptr_t&) { return false; }

intptr_t SHostWnd::DefWindowProc(uint32_t msg, uintptr_t wParam, intptr_t) {
  switch (msg) {
    case WM_CREATE:
      return BuildFromLayout() ? 0 : -1;
    case WM_CLOSE:
      DestroyWindow();
      return 0;
    case WM_SYSCOMMAND:
      if (wParam == SC_MINIMIZE) ShowWindow(SW_MINIMIZE);
      else if (wParam == SC_RESTORE) ShowWindow(SW_RESTORE);
      else if (wParam == SC_CLOSE) SendMessage(WM_CLOSE, 0, 0);
      return 0;
    default:
      return 0;
  }
}

bool SHostWnd::ShowWindow(int cmd) {
  if (!IsWindow()) return false;
  // Pending layout and painting are done first, so the window appears with a current frame. Hiding
  // and minimizing need none.
  if (cmd != SW_HIDE && cmd != SW_MINIMIZE && cmd != SW_SHOWMINIMIZED) UpdateWindow();
  m_native->Show(cmd);
  return true;
}

CRect SHostWnd::GetScreenRect() const {
  return m_native ? m_native->GetScreenRect() : CRect{};
}

bool SHostWnd::IsMinimized() const { return m_native && m_native->IsMinimized(); }
bool SHostWnd::IsShown() const { return m_native && m_native->IsShown(); }

// Works in the coordinates of the native screen rectangle. A window 800 wide in a work area from 0
// to 1920 lands at 960 - 400 = 560.
void SHostWnd::CenterWindow() {
  SApplication* app = SApplication::getSingletonPtr();
  if (!IsWindow() || !app) return;
  CRect rc = GetScreenRect();
  CRect work = app->GetBackend().GetWorkArea(rc);
  int w = rc.Width(), h = rc.Height();
  int x = (work.left + work.right) / 2 - w / 2;
  int y = (work.top + work.bottom) / 2 - h / 2;
  // Kept inside the work area: first back from the right and bottom, then from the left and
  // top, so a window larger than the area shows its top-left corner.
  if (x + w > work.right) x = work.right - w;
  if (y + h > work.bottom) y = work.bottom - h;
  if (x < work.left) x = work.left;
  if (y < work.top) y = work.top;
  m_native->Move(x, y);
}

// Falls back to the work area when there is no other window to centre on. Unlike CenterWindow, the
// result is not held inside the work area.
void SHostWnd::CenterOn(const SHostWnd* other) {
  if (!IsWindow() || !other || !other->IsWindow()) {
    CenterWindow();
    return;
  }
  CRect o = other->GetScreenRect();
  CRect rc = GetScreenRect();
  m_native->Move((o.left + o.right) / 2 - rc.Width() / 2, (o.top + o.bottom) / 2 - rc.Height() / 2);
}

bool SHostWnd::SetTimer(uint32_t id, uint32_t elapseMs) {
  SApplication* app = SApplication::getSingletonPtr();
  if (!app || !IsWindow()) return false;
  app->GetMsgLoop().SetTimer(this, id, elapseMs);
  return true;
}

bool SHostWnd::KillTimer(uint32_t id) {
  SApplication* app = SApplication::getSingletonPtr();
  return app && app->GetMsgLoop().KillTimer(this, id);
}

void SHostWnd::SetTitle(std::string_view title) {
  m_title = title;
  if (m_native) m_native->SetTitle(m_title);
}

bool SHostWnd::HandleEvent(EventArgs*) { return false; }

// Counts a handled event in evt.handled as well as returning the result, so code that holds only
// the event can tell.
bool SHostWnd::OnFireEvent(EventArgs& evt) {
  bool handled = HandleEvent(&evt);
  if (handled) ++evt.handled;
  return handled;
}

// Only sets a mark, so many changes in a row cost one repaint at the next UpdateWindow or Render.
void SHostWnd::InvalidateHost() { m_dirty = true; }

void SHostWnd::UpdateWindow() {
  if (m_dirty || m_layoutDirty) Render();
}

const SImage* SHostWnd::Render() {
  if (!IsWindow()) return m_frame.get();
  if (m_layoutDirty || GetWindowRect() != CRect{0, 0, m_width, m_height}) {
    m_layoutDirty = false;
    Move({0, 0, m_width, m_height});
  }
  m_dirty = false;
  const int deviceWidth = ToDevice(m_width, m_scale), deviceHeight = ToDevice(m_height, m_scale);
  if (!m_frame || m_frame->Width() != deviceWidth || m_frame->Height() != deviceHeight) {
    m_frame = SImage::Create(deviceWidth, deviceHeight);
  }
  {
    SPainter painter(m_frame->Surface(), m_scale);
    painter.FillRect({0, 0, m_width, m_height}, Color::Rgb(255, 255, 255));
    PaintTree(painter);
    PaintFocusRing(painter);
  }
  m_native->Present(*m_frame);
  return m_frame.get();
}

CPoint SHostWnd::FromDevice(CPoint pt) const {
  if (m_scale == 1.0) return pt;
  // Rounds down rather than towards zero. At scale 1.5, x = -1 becomes -1 and stays outside the
  // window, where truncation would give 0, a point inside it.
  return {static_cast<int>(std::floor(pt.x / m_scale)), static_cast<int>(std::floor(pt.y / m_scale))};
}

void SHostWnd::ClearInputRefs() {
  m_hover = nullptr;
  m_capture = nullptr;
  m_focus = nullptr;
}

// Drops the input references into a subtree that is being hidden, so it gets no further mouse or
// key input. Focus goes through SetFocus so that the control is told of the loss.
void SHostWnd::OnWindowHidden(SWindow* w) {
  if (m_hover && m_hover->IsDescendantOf(w)) {
    m_hover->SetHover(false);
    m_hover = nullptr;
  }
  if (m_capture && m_capture->IsDescendantOf(w)) {
    m_capture->SetPushDown(false);
    m_capture = nullptr;
  }
  if (m_focus && m_focus->IsDescendantOf(w)) SetFocus(nullptr);
}

// Goes down one level per pass and stops when no visible child contains the point. A child lying
// outside its parent's rectangle is therefore not found there.
SWindow* SHostWnd::DeepestVisibleAt(CPoint pt) {
  // Later children are drawn over earlier ones, so they are asked first.
  SWindow* w = this;
  for (bool found = true; found;) {
    found = false;
    const auto& children = w->GetChildren();
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      if ((*it)->IsVisible() && (*it)->GetWindowRect().Contains(pt)) {
        w = it->get();
        found = true;
        break;
      }
    }
  }
  return w;
}

bool SHostWnd::IsCaptionPoint(CPoint pt) {
  if (HitTest(pt)) return false;  // a control that takes the mouse keeps it
  // The deepest visible window under the point, then up through its parents.
  SWindow* w = DeepestVisibleAt(pt);
  for (; w; w = w->GetParent()) {
    if (w->IsClass("caption")) return true;
  }
  return false;
}

// Locks are counted, so with two modal boxes open the owner takes input again only after both have
// unlocked it. Locking also ends a press in progress without OnLButtonUp, so no click follows; the
// focus is kept for later.
void SHostWnd::SetModalLocked(bool locked) {
  m_modalLocks += locked ? 1 : -1;
  if (m_modalLocks < 0) m_modalLocks = 0;
  if (locked) {
    if (m_hover) m_hover->SetHover(false);
    if (m_capture) m_capture->SetPushDown(false);
    m_hover = nullptr;
    m_capture = nullptr;
  }
}

void SHostWnd::SetFocus(SWindow* w) {
  if (m_focus.get() == w) return;
  SAutoRefPtr<SWindow> old = m_focus;
  m_focus = w;
  if (old) old->OnKillFocus();
  if (w) w->OnSetFocus();
  // The ring moves with the focus.
  if (m_focusRing) Invalidate();
}

namespace {

// The controls that take the focus now, in the order of the tree (the layout's order), and
// `current` where it stands in that order even when it can no longer take the focus, so that
// the next one is found from there.
void CollectFocusable(SWindow* w, const SWindow* current, std::vector<SWindow*>& out) {
  for (const SAutoRefPtr<SWindow>& child : w->GetChildren()) {
    const bool takes = child->IsVisible(false) && !child->IsDisabled(false);
    if (child.get() == current || (takes && child->IsFocusable())) out.push_back(child.get());
    if (takes) CollectFocusable(child.get(), current, out);
  }
}

bool TakesFocus(const SWindow* w) { return w->IsFocusable() && w->IsVisible(true) && !w->IsDisabled(true); }

}  // namespace

void SHostWnd::MoveFocus(bool forward) {
  std::vector<SWindow*> order;
  CollectFocusable(this, m_focus.get(), order);
  const auto at = std::find(order.begin(), order.end(), m_focus.get());
  const size_t count = order.size();
  size_t start = 0;
  if (at != order.end()) {
    start = static_cast<size_t>(at - order.begin());
  } else {
    start = forward ? count - 1 : 0;  // the first step lands on the first (or the last)
  }
  for (size_t step = 1; step <= count; ++step) {
    SWindow* next = order[forward ? (start + step) % count : (start + count - step) % count];
    if (TakesFocus(next)) {
      SetFocus(next);
      return;
    }
  }
}

void SHostWnd::ShowFocusRing(bool shown) {
  if (m_focusRing == shown) return;
  m_focusRing = shown;
  if (m_focus) Invalidate();
}

void SHostWnd::PaintFocusRing(SPainter& painter) {
  if (!m_focusRing || !m_focus || !m_focus->IsVisible(true)) return;
  // Two pixels wide (at the window's scale) just inside the control, in a blue that stands out
  // from the controls' greys on white.
  const CRect ring = m_focus->GetWindowRect().Deflated(1, 1, 1, 1);
  if (ring.IsEmpty()) return;
  painter.FrameRect(ring, kFocusRingColor, 2);
}

// Changes the hover before telling either control, and tells the old one first. Nothing happens
// while the pointer stays on the same control.
void SHostWnd::UpdateHover(CPoint pt) {
  SAutoRefPtr<SWindow> hit = HitTest(pt);
  if (hit.get() == m_hover.get()) return;
  SAutoRefPtr<SWindow> old = m_hover;
  m_hover = hit;
  if (old) old->SetHover(false);
  if (hit) hit->SetHover(true);
}

void SHostWnd::OnNativeMouseMove(CPoint pt) {
  if (IsModalLocked()) return;
  // During a press the captured control gets the moves wherever the pointer is, and hover does not
  // pass to other controls.
  if (m_capture) {
    SAutoRefPtr<SWindow> cap = m_capture;
    // The captured window looks pressed only while the pointer is over it.
    bool inside = cap->GetWindowRect().Contains(pt);
    cap->SetHover(inside);
    cap->OnMouseMove(pt);
    return;
  }
  UpdateHover(pt);
  if (SAutoRefPtr<SWindow> h = m_hover) h->OnMouseMove(pt);
}

void SHostWnd::OnNativeMouseButton(bool down, CPoint pt, int clicks) {
  if (IsModalLocked()) return;
  if (down) {
    ShowFocusRing(false);
    UpdateHover(pt);
    SAutoRefPtr<SWindow> target = m_hover;
    if (!target) {
      SetFocus(nullptr);
      return;
    }
    m_capture = target;
    if (target->IsFocusable()) SetFocus(target);
    if (clicks >= 2) target->OnLButtonDblClk(pt);
    else target->OnLButtonDown(pt);
  } else {
    SAutoRefPtr<SWindow> cap = std::move(m_capture);
    m_capture = nullptr;
    // The handler may close the window; the reference keeps the control alive meanwhile.
    if (cap) cap->OnLButtonUp(pt);
    if (IsWindow()) UpdateHover(pt);
  }
}

void SHostWnd::OnNativeMouseLeave() {
  // A pressed control keeps the capture outside the window; the release updates the hover.
  if (m_capture) return;
  if (m_hover) m_hover->SetHover(false);
  m_hover = nullptr;
}

void SHostWnd::OnNativeWheel(CPoint pt, int delta) {
  if (IsModalLocked()) return;
  // The window under the pointer, or the nearest parent that scrolls, takes the wheel.
  SWindow* w = DeepestVisibleAt(pt);
  for (SAutoRefPtr<SWindow> s = w; s; s = s->GetParent()) {
    if (s->OnMouseWheel(pt, delta)) return;
  }
}

void SHostWnd::OnNativeKey(int key, unsigned mods) {
  if (IsModalLocked()) return;
  ShowFocusRing(true);
  // Nothing focused: the focus starts where the window says (Tab goes on from there). A control
  // that can no longer take it hands it back there, but for Tab, which goes on from it.
  if (!m_focus || (key != kKeyTab && !TakesFocus(m_focus.get()))) SetFocus(DefaultFocus());
  if (key == kKeyTab) {
    MoveFocus((mods & kModShift) == 0);
    return;
  }
  if (SAutoRefPtr<SWindow> f = m_focus) {
    if (f->IsVisible(true) && f->OnKeyDown(key, mods)) return;
  }
  OnUnhandledKey(key, mods);
}

bool SHostWnd::OnUnhandledKey(int, unsigned) { return false; }

void SHostWnd::OnNativeCloseRequest() {
  if (IsModalLocked()) return;
  SendMessage(WM_CLOSE, 0, 0);
}

// Shows the finished frame again when nothing has changed, and paints only if something is
// pending.
void SHostWnd::OnNativeExposed() {
  if (!IsWindow()) return;
  if (m_frame && !m_dirty && !m_layoutDirty) m_native->Present(*m_frame);
  else Render();
}

}  // namespace velquin::kit
