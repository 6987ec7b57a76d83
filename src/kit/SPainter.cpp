#include "kit/SPainter.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "kit/FontConfig.h"

namespace velquin::kit {

namespace {

void SetSource(cairo_t* cr, Color c) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

// A line's height for a font of this size, as the older Song faces made it.
constexpr double kLineHeightFactor = 1.15;

cairo_antialias_t CairoAntialias(TextAntialias a) {
  switch (a) {
    case TextAntialias::kNone: return CAIRO_ANTIALIAS_NONE;
    case TextAntialias::kSubpixel: return CAIRO_ANTIALIAS_SUBPIXEL;
    case TextAntialias::kGray: break;
  }
  return CAIRO_ANTIALIAS_GRAY;
}

cairo_hint_style_t CairoHintStyle(TextHintStyle h) {
  switch (h) {
    case TextHintStyle::kNone: return CAIRO_HINT_STYLE_NONE;
    case TextHintStyle::kSlight: return CAIRO_HINT_STYLE_SLIGHT;
    case TextHintStyle::kMedium: return CAIRO_HINT_STYLE_MEDIUM;
    case TextHintStyle::kFull: break;
  }
  return CAIRO_HINT_STYLE_FULL;
}

cairo_subpixel_order_t CairoSubpixelOrder(TextSubpixelOrder o) {
  switch (o) {
    case TextSubpixelOrder::kRgb: return CAIRO_SUBPIXEL_ORDER_RGB;
    case TextSubpixelOrder::kBgr: return CAIRO_SUBPIXEL_ORDER_BGR;
    case TextSubpixelOrder::kVrgb: return CAIRO_SUBPIXEL_ORDER_VRGB;
    case TextSubpixelOrder::kVbgr: return CAIRO_SUBPIXEL_ORDER_VBGR;
    case TextSubpixelOrder::kDefault: break;
  }
  return CAIRO_SUBPIXEL_ORDER_DEFAULT;
}

// Every font the map loads is drawn from its outlines: the bitmap strikes that some CJK faces
// embed for small sizes are jagged beside smoothed text, and their Latin letters look
// monospaced. Cairo reads this from the pattern that the font is loaded with.
void NoEmbeddedBitmaps(FcPattern* pattern, gpointer) {
  FcPatternDel(pattern, FC_EMBEDDED_BITMAP);
  FcPatternAddBool(pattern, FC_EMBEDDED_BITMAP, FcFalse);
}

// A font map of the kit's: fontconfig's fonts, without their embedded bitmaps.
void SetUpFontMap(PangoFontMap* map) {
  if (PANGO_IS_FC_FONT_MAP(map)) {
    pango_fc_font_map_set_default_substitute(PANGO_FC_FONT_MAP(map), NoEmbeddedBitmaps, nullptr, nullptr);
  }
}

// The font options of every context, for measuring and drawing alike, so that a size
// measured is the size drawn: anti-aliasing and hinting as the desktop's fontconfig gives
// them for the window's font.
PangoContext* NewContext(PangoFontMap* map, const FontDesc& font) {
  PangoContext* ctx = pango_font_map_create_context(map);
  const TextRendering rendering = DesktopTextRendering(ResolveFontFamilies(font.face), font.size);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CairoAntialias(rendering.antialias));
  cairo_font_options_set_subpixel_order(options, CairoSubpixelOrder(rendering.subpixelOrder));
  cairo_font_options_set_hint_style(options, CairoHintStyle(rendering.hintStyle));
  cairo_font_options_set_hint_metrics(options,
                                      rendering.hintMetrics ? CAIRO_HINT_METRICS_ON : CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(ctx, options);
  cairo_font_options_destroy(options);
  return ctx;
}

// A context whose fonts PrepareFonts loads on a thread of its own, until the UI thread takes
// it over. The UI thread touches it only after joining that thread.
struct PreparedFonts {
  std::thread thread;
  PangoContext* context = nullptr;
  bool taken = false;  // the UI thread has its context; preparing now would be wasted
  // A program that never drew text still waits for the thread before it ends.
  ~PreparedFonts() {
    if (thread.joinable()) thread.join();
  }
};

PreparedFonts& Prepared() {
  static PreparedFonts prepared;
  return prepared;
}

// One Pango context for every layout of the UI thread: the prepared one when there is one.
PangoContext* SharedContext() {
  static PangoContext* context = [] {
    PreparedFonts& prepared = Prepared();
    prepared.taken = true;
    if (prepared.thread.joinable()) prepared.thread.join();
    if (prepared.context != nullptr) return std::exchange(prepared.context, nullptr);
    PangoFontMap* map = pango_cairo_font_map_get_default();
    SetUpFontMap(map);
    return NewContext(map, FontDesc{});
  }();
  return context;
}

int LineHeight(int size) { return static_cast<int>(std::lround(std::max(1, size) * kLineHeightFactor)); }

void ApplyFont(PangoLayout* layout, const FontDesc& font) {
  PangoFontDescription* desc = pango_font_description_new();
  std::string families = ResolveFontFamilies(font.face);
  pango_font_description_set_family(desc, families.c_str());
  pango_font_description_set_absolute_size(desc, std::max(1, font.size) * PANGO_SCALE);
  pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  PangoAttrList* attrs = pango_attr_list_new();
  // Lines as tall as the layout was made for, whatever the face's own line gap: the modern
  // CJK faces ask for almost one and a half times their size, which would push every text
  // out of its row.
  pango_attr_list_insert(attrs, pango_attr_line_height_new_absolute(LineHeight(font.size) * PANGO_SCALE));
  if (font.underline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
  if (font.strike) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
  pango_layout_set_attributes(layout, attrs);
  pango_attr_list_unref(attrs);
}

PangoLayout* NewLayoutIn(PangoContext* context, std::string_view text, const FontDesc& font) {
  PangoLayout* layout = pango_layout_new(context);
  ApplyFont(layout, font);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  return layout;
}

PangoLayout* NewLayout(std::string_view text, const FontDesc& font) {
  return NewLayoutIn(SharedContext(), text, font);
}

cairo_status_t ReadFromView(void* closure, unsigned char* data, unsigned int length) {
  auto* view = static_cast<std::string_view*>(closure);
  if (view->size() < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, view->data(), length);
  view->remove_prefix(length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string ResolveFontFamilies(std::string_view face) {
  // A modern Song face first where the named face is missing, then the older Song/Ming faces
  // (the look the layout was made for), then any CJK face, then whatever the system has, so
  // that no glyph goes missing.
  static const char* kCjk =
      "Noto Serif CJK SC,AR PL UMing CN,AR PL UMing TW,AR PL UMing HK,WenQuanYi Micro Hei,"
      "Noto Sans CJK SC,Droid Sans Fallback,sans-serif";
  // The named face stays the first choice where it is installed itself. A name that the
  // configuration only maps to some other face ("宋体" to the first CJK face it knows) would
  // otherwise win over the faces above.
  if (face.empty() || !IsFamilyInstalled(face)) return kCjk;
  return std::string(face) + "," + kCjk;
}

void PrepareFonts(const FontDesc& font) {
  PreparedFonts& prepared = Prepared();
  if (prepared.taken || prepared.thread.joinable()) return;
  prepared.thread = std::thread([&prepared, font] {
    // A font map of this thread's own: Pango's default one belongs to the thread that asks.
    PangoFontMap* map = pango_cairo_font_map_new();
    SetUpFontMap(map);
    PangoContext* context = NewContext(map, font);
    g_object_unref(map);
    // Laying out and drawing a line of both scripts loads the configuration, the faces,
    // their shaping data and the scaled fonts that the first texts of a window need.
    PangoLayout* layout = NewLayoutIn(context, "更新版本 Update 0123456789", font);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(surface);
    pango_cairo_show_layout(cr, layout);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    g_object_unref(layout);
    prepared.context = context;
  });
}

void FinishPreparingFonts() {
  PreparedFonts& prepared = Prepared();
  if (prepared.thread.joinable()) prepared.thread.join();
}

SAutoRefPtr<SImage> SImage::FromPng(std::string_view bytes) {
  std::string_view view = bytes;
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(ReadFromView, &view);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return {};
  }
  return SAutoRefPtr<SImage>::Adopt(new SImage(s));
}

SAutoRefPtr<SImage> SImage::Create(int width, int height) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  return SAutoRefPtr<SImage>::Adopt(new SImage(s));
}

SImage::~SImage() {
  if (m_surface) cairo_surface_destroy(m_surface);
}

int SImage::Width() const { return cairo_image_surface_get_width(m_surface); }
int SImage::Height() const { return cairo_image_surface_get_height(m_surface); }

uint32_t SImage::PixelAt(int x, int y) const {
  if (x < 0 || y < 0 || x >= Width() || y >= Height()) return 0;
  cairo_surface_flush(m_surface);
  const unsigned char* data = cairo_image_surface_get_data(m_surface);
  int stride = cairo_image_surface_get_stride(m_surface);
  uint32_t px;
  std::memcpy(&px, data + y * stride + x * 4, 4);
  return px;
}

bool SImage::WritePng(const std::string& path) const {
  return cairo_surface_write_to_png(m_surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

SPainter::SPainter(cairo_surface_t* target, double scale)
    : m_cr(cairo_create(target)), m_scale(scale) {
  if (scale != 1.0) cairo_scale(m_cr, scale, scale);
}

SPainter::~SPainter() {
  while (m_clipDepth > 0) PopClip();
  cairo_destroy(m_cr);
}

void SPainter::FillRect(const CRect& rc, Color color) {
  if (rc.IsEmpty()) return;
  SetSource(m_cr, color);
  cairo_rectangle(m_cr, rc.left, rc.top, rc.Width(), rc.Height());
  cairo_fill(m_cr);
}

void SPainter::FrameRect(const CRect& rc, Color color, int width) {
  FillRect({rc.left, rc.top, rc.right, rc.top + width}, color);
  FillRect({rc.left, rc.bottom - width, rc.right, rc.bottom}, color);
  FillRect({rc.left, rc.top + width, rc.left + width, rc.bottom - width}, color);
  FillRect({rc.right - width, rc.top + width, rc.right, rc.bottom - width}, color);
}

static void RoundRectPath(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min({r, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void SPainter::FillRoundRect(const CRect& rc, double radius, Color top, Color bottom) {
  if (rc.IsEmpty()) return;
  RoundRectPath(m_cr, rc.left, rc.top, rc.Width(), rc.Height(), radius);
  cairo_pattern_t* pat = cairo_pattern_create_linear(0, rc.top, 0, rc.bottom);
  cairo_pattern_add_color_stop_rgba(pat, 0, top.r / 255.0, top.g / 255.0, top.b / 255.0, top.a / 255.0);
  cairo_pattern_add_color_stop_rgba(pat, 1, bottom.r / 255.0, bottom.g / 255.0, bottom.b / 255.0,
                                    bottom.a / 255.0);
  cairo_set_source(m_cr, pat);
  cairo_fill(m_cr);
  cairo_pattern_destroy(pat);
}

void SPainter::FrameRoundRect(const CRect& rc, double radius, Color color) {
  if (rc.IsEmpty()) return;
  RoundRectPath(m_cr, rc.left + 0.5, rc.top + 0.5, rc.Width() - 1, rc.Height() - 1, radius);
  SetSource(m_cr, color);
  cairo_set_line_width(m_cr, 1);
  cairo_stroke(m_cr);
}

void SPainter::DrawLine(CPoint from, CPoint to, Color color, double width) {
  SetSource(m_cr, color);
  cairo_set_line_width(m_cr, width);
  cairo_move_to(m_cr, from.x, from.y);
  cairo_line_to(m_cr, to.x, to.y);
  cairo_stroke(m_cr);
}

void SPainter::FillCircle(double cx, double cy, double radius, Color color) {
  SetSource(m_cr, color);
  cairo_new_sub_path(m_cr);
  cairo_arc(m_cr, cx, cy, radius, 0, 2 * M_PI);
  cairo_fill(m_cr);
}

void SPainter::DrawImage(const SImage* image, const CRect& src, const CRect& dst, double alpha) {
  if (!image || src.IsEmpty() || dst.IsEmpty()) return;
  // On a screen of a larger scale the double's pixels are taken, twice as many per unit.
  int pixelsPerUnit = 1;
  if (m_scale >= kDoubleImageScale && image->Double() != nullptr) {
    image = image->Double();
    pixelsPerUnit = 2;
  }
  const CRect from{src.left * pixelsPerUnit, src.top * pixelsPerUnit, src.right * pixelsPerUnit,
                   src.bottom * pixelsPerUnit};
  cairo_save(m_cr);
  cairo_rectangle(m_cr, dst.left, dst.top, dst.Width(), dst.Height());
  cairo_clip(m_cr);
  cairo_translate(m_cr, dst.left, dst.top);
  cairo_scale(m_cr, double(dst.Width()) / from.Width(), double(dst.Height()) / from.Height());
  cairo_set_source_surface(m_cr, image->Surface(), -from.left, -from.top);
  // Scaled pictures are smoothed; pictures drawn at their own size on the device stay sharp.
  const double deviceWidth = dst.Width() * m_scale, deviceHeight = dst.Height() * m_scale;
  bool scaled = deviceWidth != from.Width() || deviceHeight != from.Height();
  cairo_pattern_set_filter(cairo_get_source(m_cr), scaled ? CAIRO_FILTER_GOOD : CAIRO_FILTER_NEAREST);
  cairo_pattern_set_extend(cairo_get_source(m_cr), CAIRO_EXTEND_PAD);
  cairo_paint_with_alpha(m_cr, alpha);
  cairo_restore(m_cr);
}

void SPainter::DrawText(std::string_view text, const CRect& rc, const FontDesc& font, Color color,
                        unsigned format) {
  if (text.empty()) return;
  PangoLayout* layout = NewLayout(text, font);
  if (format & kWordWrap) {
    pango_layout_set_width(layout, std::max(1, rc.Width()) * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  } else if (format & kEndEllipsis) {
    pango_layout_set_width(layout, std::max(1, rc.Width()) * PANGO_SCALE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  }
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  double x = rc.left;
  if ((format & kAlignCenter) && !(format & kWordWrap)) x = rc.left + (rc.Width() - logical.width) / 2;
  if ((format & kAlignRight) && !(format & kWordWrap)) x = rc.right - logical.width;
  double y = rc.top;
  if (format & kVCenter) y = rc.top + (rc.Height() - logical.height) / 2;
  SetSource(m_cr, color);
  cairo_move_to(m_cr, std::floor(x), std::floor(y));
  pango_cairo_show_layout(m_cr, layout);
  g_object_unref(layout);
}

void SPainter::PushClip(const CRect& rc) {
  cairo_save(m_cr);
  cairo_rectangle(m_cr, rc.left, rc.top, std::max(0, rc.Width()), std::max(0, rc.Height()));
  cairo_clip(m_cr);
  ++m_clipDepth;
}

void SPainter::PopClip() {
  if (m_clipDepth == 0) return;
  cairo_restore(m_cr);
  --m_clipDepth;
}

TextRendering TextRenderingInEffect() {
  cairo_font_options_t* options = cairo_font_options_create();
  if (const cairo_font_options_t* set = pango_cairo_context_get_font_options(SharedContext())) {
    cairo_font_options_merge(options, set);
  }
  TextRendering r;
  switch (cairo_font_options_get_antialias(options)) {
    case CAIRO_ANTIALIAS_NONE: r.antialias = TextAntialias::kNone; break;
    case CAIRO_ANTIALIAS_SUBPIXEL: r.antialias = TextAntialias::kSubpixel; break;
    default: r.antialias = TextAntialias::kGray; break;
  }
  switch (cairo_font_options_get_hint_style(options)) {
    case CAIRO_HINT_STYLE_NONE: r.hintStyle = TextHintStyle::kNone; break;
    case CAIRO_HINT_STYLE_SLIGHT: r.hintStyle = TextHintStyle::kSlight; break;
    case CAIRO_HINT_STYLE_MEDIUM: r.hintStyle = TextHintStyle::kMedium; break;
    default: r.hintStyle = TextHintStyle::kFull; break;
  }
  switch (cairo_font_options_get_subpixel_order(options)) {
    case CAIRO_SUBPIXEL_ORDER_RGB: r.subpixelOrder = TextSubpixelOrder::kRgb; break;
    case CAIRO_SUBPIXEL_ORDER_BGR: r.subpixelOrder = TextSubpixelOrder::kBgr; break;
    case CAIRO_SUBPIXEL_ORDER_VRGB: r.subpixelOrder = TextSubpixelOrder::kVrgb; break;
    case CAIRO_SUBPIXEL_ORDER_VBGR: r.subpixelOrder = TextSubpixelOrder::kVbgr; break;
    default: r.subpixelOrder = TextSubpixelOrder::kDefault; break;
  }
  r.hintMetrics = cairo_font_options_get_hint_metrics(options) != CAIRO_HINT_METRICS_OFF;
  cairo_font_options_destroy(options);
  return r;
}

std::string ResolvedFamily(const FontDesc& font) {
  PangoLayout* layout = NewLayout("", font);
  const PangoFontDescription* want = pango_layout_get_font_description(layout);
  PangoFont* loaded = pango_context_load_font(SharedContext(), want);
  std::string family;
  if (loaded) {
    PangoFontDescription* got = pango_font_describe(loaded);
    if (const char* f = pango_font_description_get_family(got)) family = f;
    pango_font_description_free(got);
    g_object_unref(loaded);
  }
  g_object_unref(layout);
  return family;
}

int CountUnknownGlyphs(std::string_view text, const FontDesc& font) {
  PangoLayout* layout = NewLayout(text, font);
  int unknown = pango_layout_get_unknown_glyphs_count(layout);
  g_object_unref(layout);
  return unknown;
}

CSize MeasureText(std::string_view text, const FontDesc& font, int wrapWidth) {
  PangoLayout* layout = NewLayout(text, font);
  if (wrapWidth > 0) {
    pango_layout_set_width(layout, wrapWidth * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  return {logical.width, logical.height};
}

STextLayout::STextLayout() : m_layout(pango_layout_new(SharedContext())) {
  pango_layout_set_wrap(m_layout, PANGO_WRAP_WORD_CHAR);
  ApplyFont(m_layout, FontDesc{});
}

STextLayout::~STextLayout() { g_object_unref(m_layout); }

void STextLayout::SetText(std::string_view text) {
  m_text.assign(text);
  pango_layout_set_text(m_layout, m_text.data(), static_cast<int>(m_text.size()));
}

void STextLayout::SetFont(const FontDesc& font) { ApplyFont(m_layout, font); }

void STextLayout::SetWrapWidth(int width) {
  pango_layout_set_width(m_layout, width > 0 ? width * PANGO_SCALE : -1);
}

CSize STextLayout::GetSize() const {
  PangoRectangle logical;
  pango_layout_get_pixel_extents(m_layout, nullptr, &logical);
  return {logical.width, logical.height};
}

size_t STextLayout::HitTest(CPoint pt) const {
  int index = 0, trailing = 0;
  pango_layout_xy_to_index(m_layout, pt.x * PANGO_SCALE, pt.y * PANGO_SCALE, &index, &trailing);
  // trailing counts characters; step over them in UTF-8.
  size_t pos = static_cast<size_t>(index);
  while (trailing-- > 0 && pos < m_text.size()) {
    ++pos;
    while (pos < m_text.size() && (static_cast<unsigned char>(m_text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return std::min(pos, m_text.size());
}

int STextLayout::LineHeight() const {
  PangoLayoutIter* it = pango_layout_get_iter(m_layout);
  PangoRectangle logical;
  pango_layout_iter_get_line_extents(it, nullptr, &logical);
  pango_layout_iter_free(it);
  return std::max(1, PANGO_PIXELS(logical.height));
}

void STextLayout::Draw(SPainter& painter, CPoint origin, Color text, size_t selStart, size_t selEnd,
                       Color selText, Color selBack) const {
  cairo_t* cr = painter.Context();
  if (selStart < selEnd) {
    // Highlight each line's selected run, then draw the selected text in its own colour.
    int ranges[2] = {static_cast<int>(selStart), static_cast<int>(selEnd)};
    PangoLayoutIter* it = pango_layout_get_iter(m_layout);
    do {
      PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
      int* xr = nullptr;
      int n = 0;
      pango_layout_line_get_x_ranges(line, ranges[0], ranges[1], &xr, &n);
      PangoRectangle lineRect;
      pango_layout_iter_get_line_extents(it, nullptr, &lineRect);
      for (int i = 0; i < n; ++i) {
        CRect r{origin.x + PANGO_PIXELS(xr[2 * i]), origin.y + PANGO_PIXELS(lineRect.y),
                origin.x + PANGO_PIXELS(xr[2 * i + 1]),
                origin.y + PANGO_PIXELS(lineRect.y + lineRect.height)};
        painter.FillRect(r, selBack);
      }
      g_free(xr);
    } while (pango_layout_iter_next_line(it));
    pango_layout_iter_free(it);
  }
  PangoAttrList* saved = pango_layout_get_attributes(m_layout);
  if (saved) pango_attr_list_ref(saved);
  if (selStart < selEnd) {
    PangoAttrList* attrs = saved ? pango_attr_list_copy(saved) : pango_attr_list_new();
    PangoAttribute* fg = pango_attr_foreground_new(selText.r * 257, selText.g * 257, selText.b * 257);
    fg->start_index = static_cast<guint>(selStart);
    fg->end_index = static_cast<guint>(selEnd);
    pango_attr_list_insert(attrs, fg);
    pango_layout_set_attributes(m_layout, attrs);
    pango_attr_list_unref(attrs);
  }
  cairo_set_source_rgba(cr, text.r / 255.0, text.g / 255.0, text.b / 255.0, text.a / 255.0);
  cairo_move_to(cr, origin.x, origin.y);
  pango_cairo_show_layout(cr, m_layout);
  if (selStart < selEnd) pango_layout_set_attributes(m_layout, saved);
  if (saved) pango_attr_list_unref(saved);
}

}  // namespace velquin::kit
