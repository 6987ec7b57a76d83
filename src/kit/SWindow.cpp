/*
 * Builds a tree of windows from XML and carries layout, painting, hit testing and events through
 * it. InitFromXml applies the attributes, then the text, then builds the children, and calls
 * OnInitFinished last. Rectangles travel down from Move through UpdateChildrenPosition, while
 * repaint requests, layout requests and events climb m_parent to the host; a window whose root is
 * not a host drops them. A parent holds references to its children but a child's m_parent is a
 * plain pointer, so it must be cleared whenever the link ends.
 */
#include "kit/SWindow.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "kit/KitLog.h"
#include "kit/SApplication.h"
#include "kit/SButton.h"
#include "kit/SCaption.h"
#include "kit/SGroup.h"
#include "kit/SHostWnd.h"
#include "kit/SHr.h"
#include "kit/SIconWnd.h"
#include "kit/SImageButton.h"
#include "kit/SImageWnd.h"
#include "kit/SMCListView.h"
#include "kit/SRichEdit.h"
#include "kit/SStatic.h"
#include "kit/STabCtrl.h"
#include "kit/STabPage.h"

namespace velquin::kit {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Null while no application exists. Callers then fall back to the raw text, ParseColor or a
// default FontDesc.
const SUiDef* UiDef() {
  SApplication* app = SApplication::getSingletonPtr();
  return app ? &app->GetUiDef() : nullptr;
}

}  // namespace

SWindow::SWindow() = default;

// A child that is referenced elsewhere outlives this window, and its walks up the tree would then
// follow a dangling m_parent.
SWindow::~SWindow() {
  for (auto& c : m_children) c->m_parent = nullptr;
}

// The root decides: the cast gives null when the topmost window is not a host, and a host at the
// root finds itself.
SHostWnd* SWindow::GetHostWnd() const {
  const SWindow* w = this;
  while (w->m_parent) w = w->m_parent;
  return dynamic_cast<SHostWnd*>(const_cast<SWindow*>(w));
}

// Insertion order matters later: UpdateChildrenPosition places each child relative to the one
// before it, and later children are painted over earlier ones and hit first.
void SWindow::InsertChild(SWindow* child) {
  if (!child) return;
  child->m_parent = this;
  m_children.emplace_back(child);
}

// The swap empties m_children before anything is torn down, so code that runs during the teardown
// sees no half-destroyed list. The local vector keeps the direct children alive until the function
// ends; one that is referenced elsewhere survives as a root without children.
void SWindow::DestroyAllChildren() {
  std::vector<SAutoRefPtr<SWindow>> children;
  children.swap(m_children);
  for (auto& c : children) {
    c->DestroyAllChildren();
    c->m_parent = nullptr;
  }
}

// A window counts as its own descendant. A null ancestor gives false, as the loop ends before null
// is compared.
bool SWindow::IsDescendantOf(const SWindow* ancestor) const {
  for (const SWindow* w = this; w; w = w->m_parent) {
    if (w == ancestor) return true;
  }
  return false;
}

bool SWindow::InitFromXml(pugi::xml_node xmlNode) {
  if (!xmlNode) return false;
  // Unknown attributes are kept quiet: layouts may carry hints for other kits.
  for (pugi::xml_attribute a : xmlNode.attributes()) SetAttribute(a.name(), a.value());
  // The element's own text is the window text ("<button>更新</button>").
  for (pugi::xml_node n : xmlNode.children()) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      std::string_view t = Trim(n.value());
      // Blank runs between child elements are skipped and the first real text wins. As the
      // attributes were applied before, it replaces a "text" attribute.
      if (!t.empty()) {
        const SUiDef* def = UiDef();
        m_text = def ? def->ResolveString(t) : std::string(t);
        break;
      }
    }
  }
  CreateChildren(xmlNode);
  OnInitFinished(xmlNode);
  return true;
}

void SWindow::CreateChildren(pugi::xml_node xmlNode) {
  for (pugi::xml_node n : xmlNode.children()) {
    if (n.type() != pugi::node_element) continue;
    SAutoRefPtr<SWindow> child = CreateByTag(n.name());
    if (!child) continue;  // elements that are not windows belong to their parent
    // Inserted before it is initialised, so that the child can already reach its parent and host
    // while its attributes and own children are being set.
    InsertChild(child);
    child->InitFromXml(n);
  }
}

SAutoRefPtr<SWindow> SWindow::CreateByTag(std::string_view tag) {
  using Factory = std::function<SWindow*()>;
  // Built once, on the first call. std::less<> lets find take the string_view without making a
  // std::string of it.
  static const std::map<std::string, Factory, std::less<>> kFactories = {
      {"window", [] { return new SWindow; }},
      {"text", [] { return new SStatic; }},
      {"button", [] { return new SButton; }},
      {"imgbtn", [] { return new SImageButton; }},
      {"img", [] { return new SImageWnd; }},
      {"icon", [] { return new SIconWnd; }},
      {"hr", [] { return new SHr; }},
      {"caption", [] { return new SCaption; }},
      {"group", [] { return new SGroup; }},
      {"tabctrl", [] { return new STabCtrl; }},
      {"page", [] { return new STabPage; }},
      {"richedit", [] { return new SRichEdit; }},
      {"mclistview", [] { return new SMCListView; }},
      {"header", [] { return new SHeaderCtrl; }},
  };
  auto it = kFactories.find(tag);
  if (it == kFactories.end()) return {};
  return SAutoRefPtr<SWindow>::Adopt(it->second());
}

bool SWindow::SetAttribute(std::string_view name, std::string_view value) {
  const SUiDef* def = UiDef();
  if (name == "name") {
    m_name = value;
    if (SApplication* app = SApplication::getSingletonPtr()) {
      // An explicit id wins in either order: name="ok" id="5" overwrites the id taken from the
      // name, and id="5" name="ok" finds m_id nonzero and leaves it at 5.
      if (m_id == 0) m_id = app->GetNamedID().NameToValue(value);
    }
  } else if (name == "id") {
    m_id = std::atoi(std::string(value).c_str());
  } else if (name == "pos") {
    // A malformed position is only logged; the attribute still counts as known and the result is
    // true.
    if (!ParsePos(value, m_pos)) KitLog("bad pos \"" + std::string(value) + "\"");
  } else if (name == "offset") {
    ParseOffset(value, m_pos);
  } else if (name == "show" || name == "visible") {
    // atoi reads a word such as "true" as 0, so it takes a nonzero number to show the window. The
    // same goes for "enable".
    m_visible = std::atoi(std::string(value).c_str()) != 0;
  } else if (name == "enable") {
    m_disabled = std::atoi(std::string(value).c_str()) == 0;
  } else if (name == "text") {
    m_text = def ? def->ResolveString(value) : std::string(value);
  } else if (name == "font") {
    m_fontAttr = value;
  } else if (name == "colorText") {
    m_colorText = def ? def->ResolveColor(value) : ParseColor(value);
  } else if (name == "colorBkgnd") {
    m_colorBkgnd = def ? def->ResolveColor(value) : ParseColor(value);
  } else if (name == "skin") {
    m_skin = def ? def->GetSkin(value) : nullptr;
    if (!m_skin) KitLog("skin \"" + std::string(value) + "\" not found");
  } else if (name == "clipClient") {
    m_clipClient = value != "0";
  } else if (name == "tip") {
    m_tip = value;
  } else {
    return false;
  }
  return true;
}

// Direct children are compared before any subtree is entered, so a child beats a deeper window
// with the same id. With depth 2 the children are searched, then the grandchildren with depth 1,
// and depth 0 ends it. A negative depth is passed on as -1 and never runs out.
SWindow* SWindow::FindChildByIDAndClass(int id, std::string_view cls, int depth) const {
  if (depth == 0) return nullptr;
  for (const auto& c : m_children) {
    if (c->m_id == id && c->IsClass(cls)) return c.get();
  }
  for (const auto& c : m_children) {
    if (SWindow* w = c->FindChildByIDAndClass(id, cls, depth < 0 ? -1 : depth - 1)) return w;
  }
  return nullptr;
}

SWindow* SWindow::FindChildByNameAndClass(std::string_view name, std::string_view cls, int depth) const {
  // Windows without a name have an empty m_name, so an empty search name would match the first of
  // them.
  if (depth == 0 || name.empty()) return nullptr;
  for (const auto& c : m_children) {
    if (c->m_name == name && c->IsClass(cls)) return c.get();
  }
  for (const auto& c : m_children) {
    if (SWindow* w = c->FindChildByNameAndClass(name, cls, depth < 0 ? -1 : depth - 1)) return w;
  }
  return nullptr;
}

SWindow* SWindow::FindChildByID(int id, int depth) const {
  return FindChildByIDAndClass(id, GetClassName(), depth);
}

SWindow* SWindow::FindChildByName(std::string_view name, int depth) const {
  return FindChildByNameAndClass(name, GetClassName(), depth);
}

void SWindow::ReportMissByID(const char* cls, int id, int depth) const {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "FindChildByID2 Failed, no window of class [%s] with id of [%d] was found within [%d] levels",
                cls, id, depth);
  KitLog(buf);
}

void SWindow::ReportMissByName(const char* cls, std::string_view name, int depth) const {
  // A string_view need not end in a zero byte, which %s relies on, hence the copy. snprintf cuts a
  // message that is longer than the buffer.
  std::string n(name);
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "FindChildByName2 Failed, no window of class [%s] with name of [%s] was found within [%d] levels",
                cls, n.c_str(), depth);
  KitLog(buf);
}

void SWindow::SetWindowText(std::string_view text) {
  if (m_text == text) return;
  m_text = text;
  // A window sized by its content changes size with its text.
  if (m_pos.count == 2) RequestRelayout();
  Invalidate();
}

void SWindow::EnableWindow(bool enable, bool update) {
  m_disabled = !enable;
  if (m_disabled) {
    // Without this, a window disabled during a press would look pressed again once it is enabled.
    m_pushDown = false;
  }
  Invalidate();
  if (update) {
    if (SHostWnd* host = GetHostWnd()) host->UpdateWindow();
  }
}

bool SWindow::IsDisabled(bool checkParent) const {
  if (!checkParent) return m_disabled;
  // Starts at the window itself, so one disabled ancestor disables the whole branch without
  // touching the flags below it.
  for (const SWindow* w = this; w; w = w->m_parent) {
    if (w->m_disabled) return true;
  }
  return false;
}

void SWindow::SetVisible(bool visible, bool update) {
  if (m_visible == visible) {
    if (update) Invalidate();
    return;
  }
  m_visible = visible;
  if (!visible) {
    m_hover = false;
    m_pushDown = false;
    // Told only after m_visible has changed, so the host sees the window as hidden when it asks.
    if (SHostWnd* host = GetHostWnd()) host->OnWindowHidden(this);
  }
  RequestRelayout();
  Invalidate();
  if (update) {
    if (SHostWnd* host = GetHostWnd()) host->UpdateWindow();
  }
}

bool SWindow::IsVisible(bool checkParent) const {
  if (!checkParent) return m_visible;
  for (const SWindow* w = this; w; w = w->m_parent) {
    if (!w->m_visible) return false;
  }
  return true;
}

void SWindow::Invalidate() const {
  if (SHostWnd* host = GetHostWnd()) host->InvalidateHost();
}

void SWindow::RequestRelayout() const {
  if (SHostWnd* host = GetHostWnd()) host->RequestLayout();
}

CSize SWindow::GetDesiredSize() const {
  // A skin's size takes precedence over the text, even when the window has both.
  if (m_skin) return m_skin->GetSkinSize();
  return MeasureText(m_text, GetFont());
}

void SWindow::Move(const CRect& rc) {
  m_rect = rc;
  UpdateChildrenPosition();
}

// Each child's rectangle becomes the reference for the next. The first has no sibling before it
// and gets an empty rectangle at the area's corner: an area of {10, 20, 110, 70} starts with {10,
// 20, 10, 20}. Hidden children are placed too. The content is measured only for positions with two
// values, as the others do not need it.
void SWindow::UpdateChildrenPosition() {
  CRect area = GetChildrenLayoutRect();
  CRect prev{area.left, area.top, area.left, area.top};
  for (auto& c : m_children) {
    CSize desired = c->m_pos.count == 2 ? c->GetDesiredSize() : CSize{};
    CRect rc = ComputeRect(c->m_pos, area, prev, desired);
    c->Move(rc);
    prev = rc;
  }
}

// Items apply from left to right, so their order counts: with "size:20,adding:-2" the size is 18,
// with "adding:-2,size:20" it is 20. Items without a colon are skipped. The string is parsed on
// every call.
FontDesc SWindow::GetFont() const {
  const SUiDef* def = UiDef();
  FontDesc font = def ? def->DefaultFont() : FontDesc{};
  // "adding:n" changes the default size by n; "size:n" sets it; the flags take 0 or 1.
  std::string_view rest = m_fontAttr;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = Trim(item.substr(0, colon));
    std::string value(Trim(item.substr(colon + 1)));
    int n = std::atoi(value.c_str());
    if (key == "adding") font.size += n;
    else if (key == "size") font.size = n;
    else if (key == "underline") font.underline = n != 0;
    else if (key == "bold") font.bold = n != 0;
    else if (key == "italic") font.italic = n != 0;
    else if (key == "strike") font.strike = n != 0;
    else if (key == "face") font.face = value;
  }
  return font;
}

Color SWindow::GetEffectiveTextColor() const {
  for (const SWindow* w = this; w; w = w->m_parent) {
    if (w->m_colorText) return *w->m_colorText;
  }
  return Color::Rgb(0, 0, 0);
}

// The order is the priority: a disabled window shows as disabled even while hovered or pressed,
// and pressed beats hover.
int SWindow::GetState() const {
  if (IsDisabled(true)) return kStateDisabled;
  if (m_pushDown) return kStatePushDown;
  if (m_hover) return kStateHover;
  return kStateNormal;
}

void SWindow::PaintTree(SPainter& painter) {
  // Leaves before PushClip, which keeps pushes and pops paired. An empty rectangle hides the
  // children as well.
  if (!m_visible || m_rect.IsEmpty()) return;
  painter.PushClip(m_rect);
  OnPaint(painter);
  OnPaintChildren(painter);
  painter.PopClip();
}

void SWindow::OnPaint(SPainter& painter) {
  // The background goes first, so the skin is drawn over it.
  if (m_colorBkgnd) painter.FillRect(m_rect, *m_colorBkgnd);
  if (m_skin) m_skin->Draw(painter, m_rect, GetState());
}

void SWindow::OnPaintChildren(SPainter& painter) {
  for (auto& c : m_children) c->PaintTree(painter);
}

SWindow* SWindow::HitTest(CPoint pt) {
  if (!m_visible || !m_rect.Contains(pt)) return nullptr;
  // Backwards, as the last child is painted on top. A child that gives null lets the siblings
  // beneath it, and then this window, take the point.
  for (auto it = m_children.rbegin(); it != m_children.rend(); ++it) {
    if (SWindow* w = (*it)->HitTest(pt)) return w;
  }
  return WantsMouse() ? this : nullptr;
}

void SWindow::SetHover(bool hover) {
  // Makes the enter and leave handlers run once per change, however often the same state is set.
  // m_hover is already updated when they run.
  if (m_hover == hover) return;
  m_hover = hover;
  hover ? OnMouseEnter() : OnMouseLeave();
  Invalidate();
}

void SWindow::SetPushDown(bool down) {
  if (m_pushDown == down) return;
  m_pushDown = down;
  Invalidate();
}

bool SWindow::FireEvent(EventArgs& evt) {
  SHostWnd* host = GetHostWnd();
  return host ? host->OnFireEvent(evt) : false;
}

bool SWindow::FireCommand() {
  // The event lives on the stack, so handlers must not keep a pointer to it after the call.
  EventCmd evt(this);
  return FireEvent(evt);
}

}  // namespace velquin::kit
