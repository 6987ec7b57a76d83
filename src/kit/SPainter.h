// The kit's painter: every window draws itself through it. It wraps Cairo for shapes and
// images and Pango for text; no other part of the kit (besides the SDL backend) sees either.
// UI thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/FontConfig.h"
#include "kit/Geometry.h"
#include "kit/SObject.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _PangoLayout PangoLayout;

namespace velquin::kit {

// A font as a window asks for it. The face is resolved through a family list, so "宋体"
// finds an installed Song/Ming CJK face, then any CJK face.
struct FontDesc {
  std::string face = "宋体";
  int size = 15;  // character height in pixels
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strike = false;
  bool operator==(const FontDesc&) const = default;
};

// The Pango family list that a face name resolves to: the face where it is installed, then
// Noto Serif CJK SC, then the other CJK faces.
std::string ResolveFontFamilies(std::string_view face);

// UI thread only. The anti-aliasing and hinting that text is measured and drawn with.
TextRendering TextRenderingInEffect();

// UI thread, at start-up, before any text is measured or drawn. Loads the fonts that text
// in this font needs on a thread of its own, so that the work overlaps the start of the
// window system; the first text measured or drawn waits for that thread and then uses what
// it loaded. Does nothing once text has been measured or drawn, or a second time.
void PrepareFonts(const FontDesc& font);
// UI thread, when the kit goes: waits for the thread PrepareFonts started, if it still runs
// (a window that never drew text). Joined here, before the program's statics go, and not at
// exit, where the thread would still read the kit's font settings while they are destroyed.
void FinishPreparingFonts();

// UI thread only. A decoded image (premultiplied ARGB), shared by skins and icons.
class SImage : public TObjRefImpl<SObject> {
  VELQUIN_KIT_CLASS(SImage, "image", SObject)
 public:
  // Decodes PNG bytes; null when they are not a PNG.
  static SAutoRefPtr<SImage> FromPng(std::string_view bytes);
  // An empty image of the given size to draw into.
  static SAutoRefPtr<SImage> Create(int width, int height);
  ~SImage() override;
  int Width() const;
  int Height() const;
  cairo_surface_t* Surface() const { return m_surface; }
  // Premultiplied ARGB32 pixel at (x, y) as 0xAARRGGBB.
  uint32_t PixelAt(int x, int y) const;
  bool WritePng(const std::string& path) const;
  // The same picture drawn at twice the size, for screens of scale 1.5 and more: the painter
  // takes its pixels in place of this image's (whose size stays the picture's size).
  void SetDouble(SAutoRefPtr<SImage> twice) { m_double = std::move(twice); }
  const SImage* Double() const { return m_double.get(); }

 private:
  explicit SImage(cairo_surface_t* surface) : m_surface(surface) {}
  cairo_surface_t* m_surface = nullptr;
  SAutoRefPtr<SImage> m_double;
};

// From this scale on, a picture with a double is drawn from it.
inline constexpr double kDoubleImageScale = 1.5;

enum TextFormat : unsigned {
  kAlignLeft = 0,
  kAlignCenter = 1,
  kAlignRight = 2,
  kVCenter = 4,
  kWordWrap = 8,
  kEndEllipsis = 16,
};

// UI thread only. Draws on one Cairo surface; clip rectangles nest. Every coordinate is in
// layout units, drawn at the painter's scale (device pixels per unit): shapes and text are
// drawn at the device's resolution, not enlarged afterwards.
class SPainter {
 public:
  explicit SPainter(cairo_surface_t* target, double scale = 1.0);
  ~SPainter();
  SPainter(const SPainter&) = delete;
  SPainter& operator=(const SPainter&) = delete;

  void FillRect(const CRect& rc, Color color);
  // A frame inside the rectangle, width pixels wide.
  void FrameRect(const CRect& rc, Color color, int width = 1);
  void FillRoundRect(const CRect& rc, double radius, Color top, Color bottom);
  void FrameRoundRect(const CRect& rc, double radius, Color color);
  void DrawLine(CPoint from, CPoint to, Color color, double width = 1.0);
  void FillCircle(double cx, double cy, double radius, Color color);
  // Draws the part src of the image stretched into dst.
  void DrawImage(const SImage* image, const CRect& src, const CRect& dst, double alpha = 1.0);
  void DrawText(std::string_view text, const CRect& rc, const FontDesc& font, Color color,
                unsigned format);
  void PushClip(const CRect& rc);
  void PopClip();
  cairo_t* Context() const { return m_cr; }
  double Scale() const { return m_scale; }

 private:
  cairo_t* m_cr = nullptr;
  double m_scale = 1.0;
  int m_clipDepth = 0;
};

// UI thread only. The family of the face that a font resolves to on this system.
std::string ResolvedFamily(const FontDesc& font);
// UI thread only. How many characters of the text no installed face can draw.
int CountUnknownGlyphs(std::string_view text, const FontDesc& font);

// UI thread only. Size of a text on one line (or wrapped at wrapWidth when it is > 0).
CSize MeasureText(std::string_view text, const FontDesc& font, int wrapWidth = -1);

// UI thread only. A laid-out block of text that can be hit-tested, for the rich edit.
class STextLayout {
 public:
  STextLayout();
  ~STextLayout();
  STextLayout(const STextLayout&) = delete;
  STextLayout& operator=(const STextLayout&) = delete;

  void SetText(std::string_view text);
  void SetFont(const FontDesc& font);
  void SetWrapWidth(int width);
  CSize GetSize() const;
  // Byte offset into the text nearest to the point (layout coordinates).
  size_t HitTest(CPoint pt) const;
  int LineHeight() const;
  // Draws at origin, the bytes [selStart, selEnd) highlighted.
  void Draw(SPainter& painter, CPoint origin, Color text, size_t selStart, size_t selEnd,
            Color selText, Color selBack) const;
  const std::string& Text() const { return m_text; }

 private:
  PangoLayout* m_layout = nullptr;
  std::string m_text;
};

}  // namespace velquin::kit
