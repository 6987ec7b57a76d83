/*
 * Shows a modal box: the constructor measures the texts and turns the sizes into layout XML, then
 * SMessageBox creates the window, fills in the texts and runs the message loop nested until the
 * box is done. Button events, close requests and keys all end in EndDialog, which only sets the
 * flag that the nested loop tests. Open boxes form a stack through g_current and m_outer.
 */
#include "kit/SMessageBox.h"

#include <algorithm>
#include <string>

#include "kit/SApplication.h"
#include "kit/SButton.h"
#include "kit/SStatic.h"

namespace velquin::kit {

namespace {

// The innermost open box. Each box keeps the one before it in m_outer and puts it back when its
// wait ends.
SMessageBoxWnd* g_current = nullptr;

// Layout writes the 30 again in the caption's pos and the line under it, and SMessageBox writes
// the icon size as @32, so a change here must be repeated there.
constexpr int kCaptionHeight = 30;
constexpr int kIconSize = 32;
constexpr int kButtonRow = 48;

// The error sign: a red disc with a white cross.
class SErrorIcon : public SWindow {
  VELQUIN_KIT_CLASS(SErrorIcon, "erroricon", SWindow)
 public:
  void OnPaint(SPainter& painter) override {
    const CRect& rc = GetWindowRect();
    double cx = rc.left + rc.Width() / 2.0, cy = rc.top + rc.Height() / 2.0;
    double r = std::min(rc.Width(), rc.Height()) / 2.0;
    painter.FillCircle(cx, cy, r, Color::Rgb(0xd9, 0x3a, 0x2f));
    // The cross reaches 0.38 of the radius along both axes: in a 32 pixel square r is 16 and d
    // about 6, which keeps its ends inside the disc.
    double d = r * 0.38;
    painter.DrawLine({int(cx - d), int(cy - d)}, {int(cx + d), int(cy + d)}, Color::Rgb(255, 255, 255), 3.0);
    painter.DrawLine({int(cx + d), int(cy - d)}, {int(cx - d), int(cy + d)}, Color::Rgb(255, 255, 255), 3.0);
  }
};

// Only numbers and fixed strings go into the XML. The caption and body are set on the finished
// windows later, so characters such as < or & in them cannot break the markup.
std::string Layout(int width, int height, int bodyLeft, bool sysClose) {
  std::string xml = "<layout wndType=\"msgbox\" appWnd=\"0\" width=\"" + std::to_string(width) +
                    "\" height=\"" + std::to_string(height) + "\">"
                    "<root colorBkgnd=\"rgb(255,255,255)\">"
                    "<hr pos=\"0,0,-0,1\" colorLine=\"#b8b8b8\"/>"
                    "<hr pos=\"0,-1,-0,-0\" colorLine=\"#b8b8b8\"/>"
                    "<hr pos=\"0,0,1,-0\" mode=\"vertical\" colorLine=\"#b8b8b8\"/>"
                    "<hr pos=\"-1,0,-0,-0\" mode=\"vertical\" colorLine=\"#b8b8b8\"/>"
                    "<caption pos=\"1,1,-1,30\" colorBkgnd=\"#f4f6f9\">"
                    "<text name=\"msgtitle\" pos=\"10,|0\" offset=\"0,-0.5\"/>";
  if (sysClose) xml += "<imgbtn name=\"msgclose\" skin=\"_skin.sys.btn.close\" pos=\"-38,0\"/>";
  // The body's y is 30 + 16 + 32 / 2 = 62, the middle of the icon, whose top SMessageBox puts at
  // 46.
  xml += "</caption>"
         "<hr pos=\"1,30,-1,31\" colorLine=\"#e2e2e2\"/>"
         "<text name=\"msgbody\" pos=\"" + std::to_string(bodyLeft) + "," +
         std::to_string(kCaptionHeight + 16 + kIconSize / 2) + "\" offset=\"0,-0.5\"/>"
         "<window name=\"msgbar\" pos=\"1,-" + std::to_string(kButtonRow) + ",-1,-1\" colorBkgnd=\"#f4f6f9\"/>"
         "<button name=\"msgok\" pos=\"-92,-40,@80,@30\">确定</button>"
         "</root></layout>";
  return xml;
}

}  // namespace

SMessageBoxWnd::SMessageBoxWnd(std::string_view text, std::string_view caption, unsigned type)
    : m_body(text), m_type(type) {
  SetTitle(caption);
  bool icon = (type & MB_ICONERROR) != 0;
  SApplication* app = SApplication::getSingletonPtr();
  FontDesc font = app ? app->GetUiDef().DefaultFont() : FontDesc{};
  // Sized to its texts: the title with the close button, or the icon with the body.
  CSize title = MeasureText(caption, font);
  CSize body = MeasureText(text, font);
  int bodyLeft = icon ? 20 + kIconSize + 14 : 24;
  // With the icon bodyLeft is 20 + 32 + 14 = 66, so a title 100 wide and a body 300 wide give
  // max(168, 394, 260) = 394. The title's share counts 38 for the close button even when there is
  // none.
  int width = std::max({title.cx + 10 + 38 + 20, bodyLeft + body.cx + 28, 260});
  width = std::min(width, 900);
  // A body lower than the icon gives 30 + 16 + 32 + 18 + 48 = 144.
  int height = kCaptionHeight + 16 + std::max(kIconSize, body.cy) + 18 + kButtonRow;
  bool sysClose = app && app->GetUiDef().GetSkin("_skin.sys.btn.close");
  SetLayoutXml(Layout(width, height, bodyLeft, sysClose));
}

// Returns IDCANCEL without waiting when there is no application or the window cannot be created.
int SMessageBox(SHostWnd* owner, std::string_view text, std::string_view caption, unsigned type) {
  SApplication* app = SApplication::getSingletonPtr();
  if (!app) return IDCANCEL;
  SMessageBoxWnd box(text, caption, type);
  if (!box.CreateEx(owner)) return IDCANCEL;
  box.SetTitle(caption);  // the layout has no title of its own
  if (auto* t = box.FindChildByName2<SStatic>("msgtitle")) t->SetWindowText(caption);
  if (auto* b = box.FindChildByName2<SStatic>("msgbody")) b->SetWindowText(box.m_body);
  if (type & MB_ICONERROR) {
    SAutoRefPtr<SWindow> icon = SAutoRefPtr<SWindow>::Adopt(new SErrorIcon);
    icon->SetAttribute("pos", "20," + std::to_string(kCaptionHeight + 16) + ",@32,@32");
    box.InsertChild(icon);
  }
  if (auto* ok = box.FindChildByName2<SButton>("msgok")) box.SetFocus(ok);
  box.CenterOn(owner);
  box.ShowWindow(SW_SHOWNORMAL);
  box.m_outer = g_current;
  g_current = &box;
  // Handlers run by the nested loop may destroy the owner, so it is looked up among the live hosts
  // again before the unlock. ownerLive limits the unlock to an owner that was locked here.
  bool ownerLive = owner && app->IsLiveHost(owner);
  if (ownerLive) owner->SetModalLocked(true);
  // The wait also ends when the window is gone or a quit message arrives. Without a call to
  // EndDialog the result is then the initial IDOK.
  app->GetMsgLoop().RunUntil([&] { return box.IsDone() || !box.IsWindow(); });
  if (owner && app->IsLiveHost(owner) && ownerLive) owner->SetModalLocked(false);
  g_current = box.m_outer;
  box.DestroyWindow();
  return box.Result();
}

SMessageBoxWnd* SMessageBoxWnd::Current() { return g_current; }

// Leaves the window alone, since SMessageBox destroys it after its wait. The wakeup makes a loop
// blocked in the backend come round and test IsDone.
void SMessageBoxWnd::EndDialog(int result) {
  m_result = result;
  m_done = true;
  if (SApplication* app = SApplication::getSingletonPtr()) app->GetBackend().Wakeup();
}

bool SMessageBoxWnd::HandleEvent(EventArgs* pEvt) {
  if (pEvt->GetID() != EventCmd::EventID) return false;
  if (pEvt->nameFrom == "msgok" || pEvt->nameFrom == "msgclose") {
    EndDialog(IDOK);
    return true;
  }
  return false;
}

bool SMessageBoxWnd::ProcessWindowMessage(uint32_t msg, uintptr_t, intptr_t, intptr_t& result) {
  if (msg != WM_CLOSE) return false;
  // A close request dismisses the box like OK; the window goes when the box returns.
  EndDialog(IDOK);
  result = 0;
  return true;
}

// Space dismisses the box too, and all three keys give IDOK.
bool SMessageBoxWnd::OnUnhandledKey(int key, unsigned) {
  if (key != kKeyReturn && key != kKeyEscape && key != kKeySpace) return false;
  EndDialog(IDOK);
  return true;
}

}  // namespace velquin::kit
