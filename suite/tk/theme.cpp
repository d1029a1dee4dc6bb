/*
 * Turns a colour palette into a complete Tk look: named fonts, a ttk theme derived from clam,
 * drawn check and radio images, and default colours for plain Tk widgets. apply_theme copies the
 * palette into Colours, makes the theme current and then runs the style functions, which write
 * into whichever theme is current. A second call with another palette reuses the theme, overwrites
 * its settings and repaints the images in place. Only the theme and its indicator elements are
 * made once per interpreter.
 */
#include "suite/tk/theme.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "suite/tk/photo.h"

namespace tess::tk {

namespace {

struct FontAlias {
  std::string_view design;
  std::string_view installed;
};

// Matching is exact, including case, and a family that is not listed is used as it stands.
constexpr FontAlias FONT_ALIASES[] = {
    {"Segoe UI", "DejaVu Sans"},           {"Segoe UI Semibold", "DejaVu Sans"},
    {"Segoe UI Variable", "DejaVu Sans"},  {"Cascadia Code", "DejaVu Sans Mono"},
    {"Cascadia Mono", "DejaVu Sans Mono"}, {"Consolas", "DejaVu Sans Mono"},
};

std::string s(std::string_view v) { return std::string(v); }

// The palette's colours as the theme uses them.
struct Colours {
  // The colours are copied, so the palette need not outlive this object. Members are initialised
  // in declaration order, and the fallbacks for input and pressed read surface and dim, so those
  // two must stay declared earlier.
  explicit Colours(const tess::Palette& p)
      : bg(s(p.C_BG)),
        surface(s(p.C_SURFACE)),
        accent(s(p.C_ACCENT)),
        hover(s(p.C_ACCENT_HOVER)),
        text(s(p.C_TEXT)),
        dim(s(p.C_TEXT_DIM)),
        border(s(p.C_BORDER)),
        // Concordell's palette has neither of these two.
        input(p.C_INPUT_BG.empty() ? surface : s(p.C_INPUT_BG)),
        pressed(p.C_SKIP.empty() ? dim : s(p.C_SKIP)) {}
  std::string bg, surface, accent, hover, text, dim, border, input, pressed;
  std::string white = "#ffffff";
};

// `ttk::style configure` and `ttk::style map` as lists of words.
struct Styler {
  Tk& tk;
  // Options alternate a name and a value. Each Obj stays one Tcl word, so a padding pair such as
  // list(12, 4) is passed as a single value and not spread over two arguments.
  void configure(const char* style, std::vector<Obj> options) const {
    std::vector<Obj> words{Obj("ttk::style"), Obj("configure"), Obj(style)};
    words.insert(words.end(), options.begin(), options.end());
    tk.call_objv(words);
  }
  // `states` alternates a widget state and its value: {"pressed", c1, "active", c2}.
  void map(const char* style, const char* option, std::vector<std::string> states) const {
    // ttk takes the first entry whose state matches, so order matters. A button held down under
    // the pointer is both pressed and active; with "pressed" listed first it gets the pressed
    // colour.
    tk.call("ttk::style", "map", style, option, Obj(states));
  }
};

// ---- Check and radio indicators, drawn as images so that a chosen radio
// button shows a filled dot and a ticked box a check mark in the accent colour.

constexpr int INDICATOR = 16;

struct Rgb {
  std::uint8_t r, g, b;
};

// Reads "#rrggbb"; a string of another length or without the # gives black. The casts keep the low
// eight bits, so the shifts need no mask: "#fffde7" becomes 255, 253, 231.
Rgb parse_colour(const std::string& hex) {
  unsigned v = 0;
  if (hex.size() == 7 && hex[0] == '#')
    v = static_cast<unsigned>(std::stoul(hex.substr(1), nullptr, 16));
  return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// An RGBA canvas painted with shapes given as signed distances (negative
// inside), anti-aliased over one pixel.
class IndicatorCanvas {
 public:
  // Starts fully transparent, so whatever no shape covers lets the widget's background show
  // through.
  IndicatorCanvas() {
    px_.width = px_.height = INDICATOR, px_.channels = 4;
    px_.data.assign(INDICATOR * INDICATOR * 4, 0);
  }

  // Shapes are laid over each other in call order, so a later fill hides an earlier one. The sdf
  // receives coordinates in pixels from the top left corner.
  template <class Sdf>
  void fill(const std::string& colour, Sdf sdf) {
    const Rgb c = parse_colour(colour);
    for (int y = 0; y < INDICATOR; ++y)
      for (int x = 0; x < INDICATOR; ++x) {
        // The distance is taken at the pixel's centre. On the edge it is 0 and the cover is one
        // half; half a pixel inside gives full cover, half a pixel outside none.
        const double cover = std::clamp(0.5 - sdf(x + 0.5, y + 0.5), 0.0, 1.0);
        // This also keeps the division by a below from meeting zero, since a is at least as large
        // as cover.
        if (cover <= 0) continue;
        std::uint8_t* d = &px_.data[(y * INDICATOR + x) * 4];
        // Source-over blending with colours not premultiplied by alpha. At cover 0.5, a value of
        // 200 over an opaque 100 gives (100 + 50) / 1 = 150. Over a transparent pixel the old
        // colour has no weight, so the result stays 200 and only the alpha is halved.
        const double a0 = d[3] / 255.0, a = cover + a0 * (1 - cover);
        auto mix = [&](std::uint8_t src, std::uint8_t dst) {
          return static_cast<std::uint8_t>(std::lround((src * cover + dst * a0 * (1 - cover)) / a));
        };
        d[0] = mix(c.r, d[0]);
        d[1] = mix(c.g, d[1]);
        d[2] = mix(c.b, d[2]);
        d[3] = static_cast<std::uint8_t>(std::lround(a * 255));
      }
  }
  const Pixels& pixels() const { return px_; }

 private:
  Pixels px_;
};

// Signed distance to a centred square with rounded corners. The absolute values fold the four
// quadrants into one, and qx and qy are measured from the centre of the corner's circle. For inset
// 1 and radius 3, half is 7; the point (15, 8) gives qx 3 and qy -4, so the result is 3 + 0 - 3 =
// 0, exactly on the edge.
double rounded_box(double x, double y, double inset, double radius) {
  const double half = INDICATOR / 2.0 - inset;
  const double qx = std::abs(x - INDICATOR / 2.0) - half + radius;
  const double qy = std::abs(y - INDICATOR / 2.0) - half + radius;
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) -
         radius;
}

// Centred on the canvas, so (15, 8) lies on the edge of a disc of radius 7.
double disc(double x, double y, double r) {
  return std::hypot(x - INDICATOR / 2.0, y - INDICATOR / 2.0) - r;
}

double segment(double x, double y, double ax, double ay, double bx, double by, double width) {
  const double dx = bx - ax, dy = by - ay;
  // Projects the point onto the line and clamps to the two ends, which gives the stroke round
  // caps. The ends must differ, or this divides by zero.
  const double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  // Subtracting half the width turns the distance from the centre line into the distance from the
  // stroke's edge: width 2 reaches one pixel to each side.
  return std::hypot(x - ax - t * dx, y - ay - t * dy) - width / 2;
}

// The face is painted over a box one pixel larger, which leaves the ring, so the ring must come
// first. Inset plus radius is 4 for both boxes, so their corners share a centre and the ring keeps
// its thickness around them. A null tick means an empty box.
Pixels check_box(const std::string& ring, const std::string& face, const std::string* tick) {
  IndicatorCanvas cv;
  cv.fill(ring, [](double x, double y) { return rounded_box(x, y, 1, 3); });
  cv.fill(face, [](double x, double y) { return rounded_box(x, y, 2, 2); });
  if (tick)
    cv.fill(*tick, [](double x, double y) {
      // The smaller of two distances describes the union of both strokes. They meet at (7, 11) and
      // are painted as one shape, so the joint is not blended twice.
      return std::min(segment(x, y, 4.5, 8.5, 7, 11, 2), segment(x, y, 7, 11, 11.5, 5.5, 2));
    });
  return cv.pixels();
}

// Built like the check box: radii 7 and 6 leave a ring one pixel wide, and a null dot means not
// chosen.
Pixels radio(const std::string& ring, const std::string& face, const std::string* dot) {
  IndicatorCanvas cv;
  cv.fill(ring, [](double x, double y) { return disc(x, y, 7); });
  cv.fill(face, [](double x, double y) { return disc(x, y, 6); });
  if (dot) cv.fill(*dot, [](double x, double y) { return disc(x, y, 3.5); });
  return cv.pixels();
}

// Fills the indicator images (again, for a new palette) and, the first time,
// makes them the theme's check and radio indicators.
void style_indicators(Tk& tk, const Styler& st, const Colours& c, bool create_elements) {
  const std::string white = "#ffffff";
  struct Image {
    const char* name;
    Pixels pixels;
  };
  // The names are part of a contract: the element definitions below put together the prefix
  // "tess_check" or "tess_radio" and these same suffixes.
  const Image images[] = {
      {"tess_check_off", check_box(c.border, white, nullptr)},
      {"tess_check_hover", check_box(c.accent, white, nullptr)},
      {"tess_check_on", check_box(c.accent, c.accent, &white)},
      {"tess_check_off_dis", check_box(c.border, c.bg, nullptr)},
      {"tess_check_on_dis", check_box(c.border, c.border, &white)},
      {"tess_radio_off", radio(c.border, white, nullptr)},
      {"tess_radio_hover", radio(c.accent, white, nullptr)},
      {"tess_radio_on", radio(c.accent, white, &c.accent)},
      {"tess_radio_off_dis", radio(c.border, c.bg, nullptr)},
      {"tess_radio_on_dis", radio(c.border, c.bg, &c.border)},
  };
  const auto names = tk.call("image", "names").to_string_list();
  for (const Image& im : images) {
    // On a later call the photos are already there and only their pixels change, so the elements
    // that refer to them by name stay valid.
    if (std::find(names.begin(), names.end(), im.name) == names.end())
      tk.call("image", "create", "photo", im.name, "-width", INDICATOR, "-height", INDICATOR);
    put_pixels(tk, im.name, im.pixels);
  }
  // ttk refuses to create an element twice in one theme, so this must run only for a newly made
  // theme, and while that theme is current.
  if (create_elements) {
    for (const char* kind : {"check", "radio"}) {
      const std::string k = std::string("tess_") + kind;
      const char* element =
          kind == std::string("check") ? "Checkbutton.indicator" : "Radiobutton.indicator";
      // The first image is the default; after it come pairs of state and image, and the first
      // match wins. A disabled ticked box matches "disabled selected" and shows _on_dis; were
      // "disabled" listed earlier, it would look unticked. "selected" precedes "active", so the
      // hover image appears only on boxes that are not chosen. The width of 22 with the image held
      // to the west leaves a gap of 6 pixels before the label.
      tk.call("ttk::style", "element", "create", element, "image",
              list(k + "_off", list("disabled", "selected"), k + "_on_dis", "disabled",
                   k + "_off_dis", "selected", k + "_on", "active", k + "_hover"),
              "-width", INDICATOR + 6, "-sticky", "w");
    }
  }
  for (const char* style : {"TCheckbutton", "TRadiobutton"}) {
    st.configure(style,
                 {"-background", c.bg, "-foreground", c.text, "-focusthickness", 0, "-padding", 2});
    // Keeps the background unchanged under the pointer, so only the indicator reacts.
    st.map(style, "-background", {"active", c.bg});
  }
}

void set_named_fonts(Tk& tk) {
  // Both families go through the alias table, so "Segoe UI" becomes "DejaVu Sans" here.
  const std::string sans(map_font_family("Segoe UI"));
  const std::string mono(map_font_family("Cascadia Code"));
  // Reconfigures Tk's own named fonts in place, so widgets that refer to them by name follow
  // without being touched. A positive size is in points.
  auto set_font = [&](const char* name, const std::string& family, int size, const char* weight) {
    tk.call("font", "configure", name, "-family", family, "-size", size, "-weight", weight);
  };
  set_font("TkDefaultFont", sans, 9, "normal");
  set_font("TkTextFont", sans, 9, "normal");
  set_font("TkMenuFont", sans, 9, "normal");
  set_font("TkHeadingFont", sans, 9, "bold");
  set_font("TkCaptionFont", sans, 10, "bold");
  set_font("TkSmallCaptionFont", sans, 8, "normal");
  set_font("TkIconFont", sans, 9, "normal");
  set_font("TkTooltipFont", sans, 9, "normal");
  set_font("TkFixedFont", mono, 9, "normal");
}

void style_base(const Styler& st, const Colours& c) {
  // "." is the root style: the styles set up below fall back to it for options they leave out,
  // such as the font.
  st.configure(".", {"-background",
                     c.bg,
                     "-foreground",
                     c.text,
                     "-bordercolor",
                     c.border,
                     "-darkcolor",
                     c.border,
                     "-lightcolor",
                     c.surface,
                     "-troughcolor",
                     c.border,
                     "-fieldbackground",
                     c.input,
                     "-selectbackground",
                     c.accent,
                     "-selectforeground",
                     c.white,
                     "-insertcolor",
                     c.text,
                     "-focuscolor",
                     c.accent,
                     "-arrowcolor",
                     c.dim,
                     "-font",
                     "TkDefaultFont"});
  st.map(".", "-foreground", {"disabled", c.dim});
  st.map(".", "-background", {"disabled", c.bg});

  st.configure("TFrame", {"-background", c.bg});
  st.configure("TLabel", {"-background", c.bg, "-foreground", c.text});
  // The light and dark edge colours match the background, which leaves only the border line to be
  // seen.
  st.configure("TLabelframe", {"-background", c.bg, "-bordercolor", c.border, "-lightcolor", c.bg,
                               "-darkcolor", c.bg});
  st.configure("TLabelframe.Label", {"-background", c.bg, "-foreground", c.dim});
  st.configure("TSeparator", {"-background", c.border});
  st.configure("TPanedwindow", {"-background", c.bg});
  st.configure("Sash", {"-sashthickness", 6, "-gripcount", 0, "-background", c.bg, "-bordercolor",
                        c.bg, "-lightcolor", c.bg});
}

void style_buttons(const Styler& st, const Colours& c) {
  // Secondary button (Cancel, Restore defaults): c.border-coloured with c.dim
  // c.text; the skip colour with c.white c.text while c.pressed.
  st.configure("TButton", {"-background", c.border, "-foreground", c.dim, "-bordercolor", c.border,
                           "-lightcolor", c.border, "-darkcolor", c.border, "-padding", list(12, 4),
                           "-anchor", "center", "-focusthickness", 0});
  // The clam look draws a button's face and its inner edges from separate colours. The three maps
  // must agree, or an edge in the resting colour would remain around a pressed or disabled button.
  st.map("TButton", "-background", {"disabled", c.bg, "pressed", c.pressed, "active", c.border});
  st.map("TButton", "-lightcolor", {"disabled", c.bg, "pressed", c.pressed, "active", c.border});
  st.map("TButton", "-darkcolor", {"disabled", c.bg, "pressed", c.pressed, "active", c.border});
  // While the pointer is over a button its face keeps the resting colour, so the hover effect
  // comes from this border alone.
  st.map("TButton", "-bordercolor",
         {"disabled", c.border, "pressed", c.pressed, "active", c.pressed});
  st.map("TButton", "-foreground", {"disabled", c.pressed, "pressed", c.white});
  st.configure("TMenubutton", {"-background", c.surface, "-foreground", c.text, "-bordercolor",
                               c.border, "-lightcolor", c.surface, "-darkcolor", c.surface,
                               "-padding", list(10, 4), "-arrowcolor", c.dim});
  st.map("TMenubutton", "-background", {"pressed", c.border, "active", c.input});

  // Primary button: c.accent background, c.white c.text; the c.hover colour while
  // c.pressed or under the pointer.
  st.configure("Accent.TButton", {"-background", c.accent, "-foreground", c.white, "-bordercolor",
                                  c.accent, "-lightcolor", c.accent, "-darkcolor", c.accent,
                                  "-font", font("Segoe UI", 9, "bold")});
  // The name after the dot makes TButton the parent, so padding and anchor come from there. The
  // colour maps have to be given again, or the secondary button's colours would apply.
  st.map("Accent.TButton", "-background",
         {"disabled", c.border, "pressed", c.hover, "active", c.hover});
  st.map("Accent.TButton", "-lightcolor",
         {"disabled", c.border, "pressed", c.hover, "active", c.hover});
  st.map("Accent.TButton", "-darkcolor",
         {"disabled", c.border, "pressed", c.hover, "active", c.hover});
  st.map("Accent.TButton", "-bordercolor",
         {"disabled", c.border, "pressed", c.hover, "active", c.hover});
  st.map("Accent.TButton", "-foreground", {"disabled", c.dim});
}

void style_inputs(const Styler& st, const Colours& c) {
  // The three field types share their settings, so they look alike side by side.
  for (const char* style : {"TEntry", "TCombobox", "TSpinbox"}) {
    st.configure(
        style,
        {"-fieldbackground",  c.input,  "-foreground",       c.text,  "-background", c.surface,
         "-bordercolor",      c.border, "-lightcolor",       c.input, "-darkcolor",  c.input,
         "-insertcolor",      c.text,   "-padding",          4,       "-arrowcolor", c.dim,
         "-selectbackground", c.accent, "-selectforeground", c.white});
    // With focus, both the border and the edge inside it turn to the accent colour, which makes
    // the outline thicker than a border change alone.
    st.map(style, "-bordercolor", {"focus", c.accent});
    st.map(style, "-lightcolor", {"focus", c.accent});
    // A readonly field keeps the normal field colour. "disabled" is listed first, so a field that
    // is both is shown as disabled.
    st.map(style, "-fieldbackground", {"disabled", c.bg, "readonly", c.input});
    st.map(style, "-foreground", {"disabled", c.dim});
  }
}

void style_bars(const Styler& st, const Colours& c) {
  // For these bars -background colours the moving part and -troughcolor the channel behind it.
  st.configure("TProgressbar", {"-background", c.accent, "-troughcolor", c.border, "-bordercolor",
                                c.border, "-lightcolor", c.accent, "-darkcolor", c.accent});
  st.configure("TScale", {"-background", c.accent, "-troughcolor", c.border, "-bordercolor",
                          c.border, "-lightcolor", c.accent, "-darkcolor", c.accent});
  st.map("TScale", "-background", {"active", c.hover, "pressed", c.hover});
  st.configure("TScrollbar",
               {"-background", c.border, "-troughcolor", c.bg, "-bordercolor", c.bg, "-lightcolor",
                c.border, "-darkcolor", c.border, "-arrowcolor", c.dim, "-gripcount", 0});
  // The thumb darkens or lightens to the same colour for hovering and dragging, so it does not
  // flicker between two shades when a drag begins.
  st.map("TScrollbar", "-background", {"pressed", c.pressed, "active", c.pressed});
}

void style_views(const Styler& st, const Colours& c) {
  st.configure("TNotebook", {"-background", c.bg, "-bordercolor", c.border, "-lightcolor",
                             c.surface, "-darkcolor", c.border, "-tabmargins", list(2, 4, 2, 0)});
  st.configure("TNotebook.Tab",
               {"-background", c.bg, "-foreground", c.dim, "-padding", list(14, 5), "-bordercolor",
                c.border, "-lightcolor", c.bg, "-darkcolor", c.bg});
  // A chosen tab under the pointer matches "selected" first and keeps the surface colour.
  st.map("TNotebook.Tab", "-background", {"selected", c.surface, "active", c.input});
  st.map("TNotebook.Tab", "-foreground", {"selected", c.accent});
  // The tab's light edge changes along with its face, so no line in the resting colour is left on
  // the chosen tab.
  st.map("TNotebook.Tab", "-lightcolor", {"selected", c.surface});

  // -background paints the rows and -fieldbackground the empty area below the last one; the same
  // colour for both hides where the rows end.
  st.configure("Treeview", {"-background", c.surface, "-fieldbackground", c.surface, "-foreground",
                            c.text, "-bordercolor", c.border, "-lightcolor", c.surface,
                            "-darkcolor", c.surface, "-rowheight", 22});
  st.map("Treeview", "-background", {"selected", c.accent});
  st.map("Treeview", "-foreground", {"selected", c.white});
  st.configure("Treeview.Heading", {"-background", c.bg, "-foreground", c.dim, "-bordercolor",
                                    c.border, "-lightcolor", c.bg, "-darkcolor", c.bg, "-relief",
                                    "flat", "-font", "TkHeadingFont", "-padding", list(6, 3)});
  st.map("Treeview.Heading", "-background", {"active", c.input});
}

// Plain Tk widgets that callers leave uncoloured follow the same scheme.
void set_widget_options(Tk& tk, const Colours& c) {
  // widgetDefault is the lowest priority in Tk's option database, so a colour given by the caller
  // wins. The database is read when a widget is created, so plain widgets that already exist keep
  // their colours after a palette change. Among equal entries the latest counts, which lets a
  // repeated call take effect.
  auto option = [&](const char* pattern, const std::string& value) {
    tk.call("option", "add", pattern, value, "widgetDefault");
  };
  option("*Menu.background", c.surface);
  option("*Menu.foreground", c.text);
  option("*Menu.activeBackground", c.accent);
  option("*Menu.activeForeground", c.white);
  option("*Menu.relief", "flat");
  option("*Listbox.background", c.surface);
  option("*Listbox.foreground", c.text);
  option("*Listbox.selectBackground", c.accent);
  option("*Listbox.selectForeground", c.white);
  option("*Text.background", c.surface);
  option("*Text.foreground", c.text);
  option("*Text.insertBackground", c.text);
  option("*Text.selectBackground", c.accent);
  option("*Text.selectForeground", c.white);
}

}  // namespace

// For a listed family the result points to static text. Otherwise it is the caller's own view,
// which must stay alive as long as the result is used.
std::string_view map_font_family(std::string_view family) {
  for (const auto& a : FONT_ALIASES)
    if (a.design == family) return a.installed;
  return family;
}

// Builds a Tk font description as a list, so a family name containing spaces stays one element.
// The styles are split at whitespace: ("Segoe UI", 9, "bold") gives DejaVu Sans, 9, bold, and an
// empty styles text leaves just family and size.
Obj font(std::string_view family, int size, std::string_view styles) {
  std::vector<Obj> words{Obj(map_font_family(family)), Obj(size)};
  std::istringstream in{std::string(styles)};
  std::string word;
  while (in >> word) words.emplace_back(word);
  return Obj(words);
}

void apply_theme(Tk& tk, const tess::Palette& palette) {
  const Colours c(palette);
  set_named_fonts(tk);

  // Records whether the theme was there before this call. It is deliberately not updated after the
  // creation below, because style_indicators needs to know that the theme is new.
  bool exists = false;
  for (const auto& n : tk.call("ttk::style", "theme", "names").to_string_list())
    if (n == THEME_NAME) exists = true;
  // The clam parent supplies the layouts and elements that are not replaced here.
  if (!exists) tk.call("ttk::style", "theme", "create", THEME_NAME, "-parent", "clam");
  // Must precede the style functions: ttk::style configure, map and element create act on the
  // current theme, so otherwise the settings would land in another one.
  tk.call("ttk::style", "theme", "use", THEME_NAME);

  const Styler st{tk};
  style_base(st, c);
  style_buttons(st, c);
  // Elements are made only for a new theme, while the images are repainted on each call.
  style_indicators(tk, st, c, !exists);
  style_inputs(st, c);
  style_bars(st, c);
  style_views(st, c);
  set_widget_options(tk, c);
}

}  // namespace tess::tk
