// skingen: builds one size of the control panel's skin from the sources in
// this folder.
//
//   skingen --scale S --images images.txt --layouts DIR --out DIR LAYOUT.xml...
//
// Every image of images.txt is drawn with cairo at its size times S and
// written as PNG; every layout is read from the layouts folder, its geometry
// attributes are multiplied by S, and it is written to the output folder.
// Both use the same rounding, so an attribute that names an image's size
// (a level meter's fore image width, for instance) still matches the image.
// The output depends only on the inputs: the same sources give the same files.

#include <cairo.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

double g_scale = 1.0;

// Rounds half away from zero, and layouts and images share this one rounding, so both agree: with
// S = 1.5 a width of 5 gives 7.5 and then 8 in the PNG and in the XML alike.
int Scaled(int v) { return static_cast<int>(std::lround(v * g_scale)); }

// Channels as cairo takes them, each from 0 to 1; a default Rgba is opaque black.
struct Rgba {
    double r = 0, g = 0, b = 0, a = 1;
};

// "#AARRGGBB" or "AARRGGBB".
bool ParseColour(const std::string& text, Rgba& out) {
    // Works on a copy so the optional '#' can be dropped; exactly eight characters must remain.
    std::string s = text;
    if (!s.empty() && s[0] == '#') s.erase(0, 1);
    if (s.size() != 8) return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 16);
    // strtoul stops at the first character it cannot read, so any non-hex character leaves end
    // short of the terminator and the text is refused.
    if (*end != '\0') return false;
    // Alpha is the top byte: "#80FF0000" gives a = 128/255, about 0.5, with full red and no green
    // or blue.
    out.a = ((v >> 24) & 0xFF) / 255.0;
    out.r = ((v >> 16) & 0xFF) / 255.0;
    out.g = ((v >> 8) & 0xFF) / 255.0;
    out.b = (v & 0xFF) / 255.0;
    return true;
}

// One line of images.txt: the PNG name, the drawer kind, the unscaled size, and the key=value
// pairs that drawer reads; line is kept for error messages.
struct ImageSpec {
    std::string file;
    std::string kind;
    int width = 0;
    int height = 0;
    std::map<std::string, std::string> params;
    int line = 0;

    // Only a missing key gives the fallback; a key written as "key=" returns the empty string.
    std::string Get(const std::string& key, const std::string& fallback = {}) const {
        auto it = params.find(key);
        return it == params.end() ? fallback : it->second;
    }
    // A colour that does not parse ends the whole program with exit code 2 and names the
    // images.txt line.
    Rgba Colour(const std::string& key, const char* fallback) const {
        Rgba c;
        if (!ParseColour(Get(key, fallback), c)) {
            std::fprintf(stderr, "images.txt:%d: bad colour for %s\n", line, key.c_str());
            std::exit(2);
        }
        return c;
    }
    // atof yields 0 for text that is not a number, so a malformed value quietly becomes 0 instead
    // of an error.
    double Number(const std::string& key, double fallback) const {
        auto it = params.find(key);
        return it == params.end() ? fallback : std::atof(it->second.c_str());
    }
};

void SetSource(cairo_t* cr, const Rgba& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Per-channel linear blend, alpha included: t = 0 gives a, t = 1 gives b, and t = 0.35 with white
// moves each channel 35% of the way to 1.
Rgba Mix(const Rgba& a, const Rgba& b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

// A radius of zero or less draws a plain rectangle; otherwise it is clamped to half the shorter
// side so the corner arcs cannot overlap, e.g. a 20 by 8 box with radius 6 uses 4.
void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    if (r <= 0) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    r = std::min(r, std::min(w, h) / 2);
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// A vertical gradient panel with an optional rounded outline.
void DrawGradient(cairo_t* cr, const ImageSpec& s, double w, double h) {
    // The radius is written in unscaled pixels, so it is scaled here like the size.
    double radius = s.Number("radius", 0) * g_scale;
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 0, h);
    Rgba top = s.Colour("top", "#FF303338"), bottom = s.Colour("bottom", "#FF1E2024");
    cairo_pattern_add_color_stop_rgba(p, 0, top.r, top.g, top.b, top.a);
    cairo_pattern_add_color_stop_rgba(p, 1, bottom.r, bottom.g, bottom.b, bottom.a);
    RoundedRect(cr, 0, 0, w, h, radius);
    cairo_set_source(cr, p);
    cairo_fill(cr);
    cairo_pattern_destroy(p);
    if (s.params.count("border")) {
        // Inset by half a pixel so the one-pixel outline covers whole pixels instead of being
        // spread over two.
        RoundedRect(cr, 0.5, 0.5, w - 1, h - 1, radius);
        SetSource(cr, s.Colour("border", "#FF000000"));
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    }
}

// One mixer cell: a rounded block with a lighter top edge.
void DrawCell(cairo_t* cr, const ImageSpec& s, double w, double h) {
    Rgba c = s.Colour("colour", "#FF2FA4E7");
    Rgba light = Mix(c, {1, 1, 1, 1}, 0.35);
    // The block sits at least one pixel in from each edge, more at larger scales, and the gradient
    // spans just that block so the lighter colour lands on its top edge.
    double inset = std::max(1.0, g_scale);
    cairo_pattern_t* p = cairo_pattern_create_linear(0, inset, 0, h - inset);
    cairo_pattern_add_color_stop_rgba(p, 0, light.r, light.g, light.b, light.a);
    cairo_pattern_add_color_stop_rgba(p, 1, c.r, c.g, c.b, c.a);
    RoundedRect(cr, inset, inset, w - 2 * inset, h - 2 * inset, 3 * g_scale);
    cairo_set_source(cr, p);
    cairo_fill(cr);
    cairo_pattern_destroy(p);
}

// A knob face: a dark disc with a rim and 11 scale marks over the knob's travel.
void DrawKnob(cairo_t* cr, const ImageSpec& s, double w, double h) {
    double cx = w / 2, cy = h / 2, r = std::min(w, h) / 2;
    Rgba face = s.Colour("face", "#FF3A3D43"), rim = s.Colour("rim", "#FF15161A");
    Rgba mark = s.Colour("mark", "#FF8A8F99");
    // The gradient starts at a small circle up and left of the centre, which puts the highlight
    // there.
    cairo_pattern_t* p = cairo_pattern_create_radial(cx - r * 0.3, cy - r * 0.3, r * 0.1, cx, cy, r);
    Rgba hi = Mix(face, {1, 1, 1, 1}, 0.25);
    cairo_pattern_add_color_stop_rgba(p, 0, hi.r, hi.g, hi.b, hi.a);
    cairo_pattern_add_color_stop_rgba(p, 1, face.r, face.g, face.b, face.a);
    // The face takes 0.72 of the half of the shorter side, leaving a ring between 0.78 and 0.86
    // for the scale marks.
    cairo_arc(cr, cx, cy, r * 0.72, 0, 2 * M_PI);
    cairo_set_source(cr, p);
    // fill_preserve keeps the disc's path so the rim stroke follows the same circle.
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(p);
    SetSource(cr, rim);
    cairo_set_line_width(cr, std::max(1.0, r * 0.06));
    cairo_stroke(cr);
    // Marks from 250 degrees (lower left) clockwise to -70 (lower right), as
    // the extended knob's track runs.
    SetSource(cr, mark);
    cairo_set_line_width(cr, std::max(1.0, r * 0.04));
    // Eleven marks 32 degrees apart span 320 degrees: i = 0 is at 250 and i = 10 at -70; y
    // subtracts the sine because cairo's y grows downward.
    for (int i = 0; i <= 10; ++i) {
        double deg = 250.0 - i * 32.0;
        double a = deg * M_PI / 180.0;
        cairo_move_to(cr, cx + std::cos(a) * r * 0.78, cy - std::sin(a) * r * 0.78);
        cairo_line_to(cr, cx + std::cos(a) * r * 0.86, cy - std::sin(a) * r * 0.86);
        cairo_stroke(cr);
    }
}

// A level meter's lit image: segments from green over yellow to red, along the
// width (orient=h, loud at the right) or the height (orient=v, loud at the top).
void DrawMeter(cairo_t* cr, const ImageSpec& s, double w, double h) {
    // Any orient other than "h" draws a vertical meter.
    bool horizontal = s.Get("orient", "h") == "h";
    double length = horizontal ? w : h;
    // The segment pitch is three pixels times the scale, rounded, never under two; each segment is
    // one pixel shorter than the pitch, leaving a one-pixel gap.
    double seg = std::max(2.0, std::round(3 * g_scale));
    Rgba green{0.18, 0.80, 0.34, 1}, yellow{0.96, 0.84, 0.20, 1}, red{0.93, 0.23, 0.20, 1};
    for (double at = 0; at < length; at += seg) {
        double t = at / length;
        // Colour by position t: below 0.7 the green moves at most 30% towards yellow, from 0.7 to
        // 0.88 yellow moves up to halfway to red, beyond that it is red; t = 0.35 gives green
        // mixed 15% towards yellow.
        Rgba c = t < 0.7 ? Mix(green, yellow, t / 0.7 * 0.3) : t < 0.88 ? Mix(yellow, red, (t - 0.7) / 0.18 * 0.5) : red;
        SetSource(cr, c);
        // The last segment is cut to what is left of the length: length 20 with pitch 3 ends with
        // a segment at 18 of length 2.
        double len = std::min(seg - 1, length - at);
        if (horizontal)
            cairo_rectangle(cr, at, 0, len, h);
        else
            cairo_rectangle(cr, 0, h - at - len, w, len);
        cairo_fill(cr);
    }
}

// A plain button face.
void DrawButton(cairo_t* cr, const ImageSpec& s, double w, double h) {
    Rgba fill = s.Colour("fill", "#FF3A3E45"), border = s.Colour("border", "#FF5A606B");
    Rgba top = Mix(fill, {1, 1, 1, 1}, 0.12);
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 0, h);
    cairo_pattern_add_color_stop_rgba(p, 0, top.r, top.g, top.b, top.a);
    cairo_pattern_add_color_stop_rgba(p, 1, fill.r, fill.g, fill.b, fill.a);
    // The radius defaults to 3 unscaled pixels.
    RoundedRect(cr, 0.5, 0.5, w - 1, h - 1, s.Number("radius", 3) * g_scale);
    cairo_set_source(cr, p);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(p);
    SetSource(cr, border);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

// Caption bar glyphs on an optional background.
void DrawGlyph(cairo_t* cr, const ImageSpec& s, double w, double h) {
    if (s.params.count("bg")) {
        SetSource(cr, s.Colour("bg", "#00000000"));
        cairo_rectangle(cr, 0, 0, w, h);
        cairo_fill(cr);
    }
    SetSource(cr, s.Colour("fg", "#FFD0D4DA"));
    cairo_set_line_width(cr, std::max(1.0, 1.5 * g_scale));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // Glyph strokes reach k from the centre, 0.22 of the shorter side: a 20-pixel square draws
    // within 4.4 pixels of its middle.
    double cx = w / 2, cy = h / 2, k = std::min(w, h) * 0.22;
    std::string g = s.Get("glyph", "close");
    if (g == "close") {
        cairo_move_to(cr, cx - k, cy - k);
        cairo_line_to(cr, cx + k, cy + k);
        cairo_move_to(cr, cx + k, cy - k);
        cairo_line_to(cr, cx - k, cy + k);
    } else if (g == "min") {
        cairo_move_to(cr, cx - k, cy + k * 0.6);
        cairo_line_to(cr, cx + k, cy + k * 0.6);
    } else if (g == "max") {
        cairo_rectangle(cr, cx - k, cy - k, 2 * k, 2 * k);
    } else if (g == "restore") {
        cairo_rectangle(cr, cx - k, cy - k * 0.5, k * 1.5, k * 1.5);
        cairo_move_to(cr, cx - k * 0.5, cy - k * 0.5);
        cairo_line_to(cr, cx - k * 0.5, cy - k);
        cairo_line_to(cr, cx + k, cy - k);
        cairo_line_to(cr, cx + k, cy + k * 0.5);
        cairo_line_to(cr, cx + k * 0.5, cy + k * 0.5);
    } else if (g == "gear") {
        cairo_arc(cr, cx, cy, k * 0.55, 0, 2 * M_PI);
        // The gear's ring is stroked on its own; its eight spokes, 45 degrees apart, are collected
        // and stroked by the final stroke below.
        cairo_stroke(cr);
        for (int i = 0; i < 8; ++i) {
            double a = i * M_PI / 4;
            cairo_move_to(cr, cx + std::cos(a) * k * 0.8, cy + std::sin(a) * k * 0.8);
            cairo_line_to(cr, cx + std::cos(a) * k * 1.15, cy + std::sin(a) * k * 1.15);
        }
    } else {
        std::fprintf(stderr, "images.txt:%d: unknown glyph %s\n", s.line, g.c_str());
        // An unknown glyph exits at once, while an unknown kind is reported by DrawImage returning
        // false.
        std::exit(2);
    }
    cairo_stroke(cr);
}

// A switch: a pill with its knob left (off) or right (on).
void DrawSwitch(cairo_t* cr, const ImageSpec& s, double w, double h) {
    // Only the exact value "1" counts as on.
    bool on = s.Get("on", "0") == "1";
    Rgba track = on ? s.Colour("colour", "#FF2FA4E7") : s.Colour("off", "#FF43474F");
    double r = h / 2;
    RoundedRect(cr, 0, 0, w, h, r);
    SetSource(cr, track);
    cairo_fill(cr);
    // The knob sits at the centre of the left or right end cap, its radius at least 1.5 pixels
    // short of the track's half height.
    cairo_arc(cr, on ? w - r : r, r, r - std::max(1.5, 2 * g_scale), 0, 2 * M_PI);
    SetSource(cr, s.Colour("knob", "#FFE8EAED"));
    cairo_fill(cr);
}

// A check box square with or without its tick.
void DrawCheck(cairo_t* cr, const ImageSpec& s, double w, double h) {
    bool on = s.Get("on", "0") == "1";
    // The square's side is one less than the shorter side, centred vertically; the tick's points
    // are fractions of that side.
    double side = std::min(w, h) - 1;
    RoundedRect(cr, 0.5, (h - side) / 2, side, side, 2 * g_scale);
    SetSource(cr, on ? s.Colour("colour", "#FF2FA4E7") : s.Colour("off", "#FF2A2D33"));
    cairo_fill_preserve(cr);
    SetSource(cr, s.Colour("border", "#FF6A707B"));
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    if (on) {
        SetSource(cr, s.Colour("tick", "#FFFFFFFF"));
        cairo_set_line_width(cr, std::max(1.5, 2 * g_scale));
        double y0 = (h - side) / 2;
        cairo_move_to(cr, side * 0.25, y0 + side * 0.52);
        cairo_line_to(cr, side * 0.43, y0 + side * 0.72);
        cairo_line_to(cr, side * 0.78, y0 + side * 0.30);
        cairo_stroke(cr);
    }
}

// A stereo link between two neighbouring channels: two rings, joined when on.
void DrawLink(cairo_t* cr, const ImageSpec& s, double w, double h) {
    bool on = s.Get("on", "0") == "1";
    Rgba c = on ? s.Colour("colour", "#FF2FA4E7") : s.Colour("off", "#FF5A606B");
    SetSource(cr, c);
    cairo_set_line_width(cr, std::max(1.5, 2 * g_scale));
    // Each ring's centre lies r from the middle, so the two rings touch there; the join runs from
    // one centre to the other.
    double r = std::min(w / 4, h / 2) - 2;
    cairo_arc(cr, w / 2 - r, h / 2, r, 0, 2 * M_PI);
    // Stroking each ring clears the path, so the next arc does not begin with a line from the
    // previous point.
    cairo_stroke(cr);
    cairo_arc(cr, w / 2 + r, h / 2, r, 0, 2 * M_PI);
    cairo_stroke(cr);
    if (on) {
        cairo_move_to(cr, w / 2 - r, h / 2);
        cairo_line_to(cr, w / 2 + r, h / 2);
        cairo_stroke(cr);
    }
}

// A flat bar (progress fore and back images, tab faces).
void DrawBar(cairo_t* cr, const ImageSpec& s, double w, double h) {
    RoundedRect(cr, 0, 0, w, h, s.Number("radius", 0) * g_scale);
    SetSource(cr, s.Colour("colour", "#FF2FA4E7"));
    cairo_fill(cr);
    if (s.params.count("underline")) {
        // The underline is two pixels times the scale, rounded, never under two, along the bottom
        // edge.
        double u = std::max(2.0, std::round(2 * g_scale));
        cairo_rectangle(cr, 0, h - u, w, u);
        SetSource(cr, s.Colour("underline", "#FF2FA4E7"));
        cairo_fill(cr);
    }
}

bool DrawImage(const ImageSpec& s, const std::string& outDir) {
    // Sizes are scaled once here; the drawers receive the scaled size and scale their own
    // constants by g_scale.
    int w = Scaled(s.width), h = Scaled(s.height);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    double dw = w, dh = h;
    if (s.kind == "gradient") DrawGradient(cr, s, dw, dh);
    else if (s.kind == "cell") DrawCell(cr, s, dw, dh);
    else if (s.kind == "knob") DrawKnob(cr, s, dw, dh);
    else if (s.kind == "meter") DrawMeter(cr, s, dw, dh);
    else if (s.kind == "button") DrawButton(cr, s, dw, dh);
    else if (s.kind == "glyph") DrawGlyph(cr, s, dw, dh);
    else if (s.kind == "switch") DrawSwitch(cr, s, dw, dh);
    else if (s.kind == "check") DrawCheck(cr, s, dw, dh);
    else if (s.kind == "link") DrawLink(cr, s, dw, dh);
    else if (s.kind == "bar") DrawBar(cr, s, dw, dh);
    else {
        std::fprintf(stderr, "images.txt:%d: unknown kind %s\n", s.line, s.kind.c_str());
        return false;
    }
    cairo_destroy(cr);
    // Drawing is flushed before the surface's pixels are written out.
    cairo_surface_flush(surface);
    // A repeated file name is drawn again and its PNG overwrites the earlier one.
    std::string path = outDir + "/" + s.file;
    cairo_status_t st = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (st != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), cairo_status_to_string(st));
        return false;
    }
    return true;
}

// n counts every physical line, blank and comment lines too, so messages name the right line of
// the file.
bool ReadImages(const std::string& path, std::vector<ImageSpec>& out) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        auto hash = line.find('#');
        // A colour's leading '#' follows '='; only a '#' that starts a word is a comment.
        while (hash != std::string::npos && hash > 0 && line[hash - 1] == '=') hash = line.find('#', hash + 1);
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        ImageSpec s;
        s.line = n;
        // A line with no word left after the cut is skipped.
        if (!(words >> s.file)) continue;
        // Width and height must read as integers above zero; a missing or non-numeric one fails
        // the same check.
        if (!(words >> s.kind >> s.width >> s.height) || s.width <= 0 || s.height <= 0) {
            std::fprintf(stderr, "%s:%d: expected: file kind width height [key=value...]\n", path.c_str(), n);
            return false;
        }
        std::string kv;
        while (words >> kv) {
            auto eq = kv.find('=');
            if (eq == std::string::npos) {
                std::fprintf(stderr, "%s:%d: expected key=value, got %s\n", path.c_str(), n, kv.c_str());
                return false;
            }
            // Split at the first '=', so a value may contain '='; a key repeated on one line keeps
            // its last value.
            s.params[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        out.push_back(s);
    }
    return true;
}

// Attributes that hold pixel geometry: one number or a comma list of numbers.
bool IsGeometry(const std::string& element, const std::string& name) {
    static const char* const kNames[] = {
            "size", "caption", "roundcorner", "mininfo", "maxinfo", "pos", "width", "height", "minwidth", "minheight",
            "maxwidth", "maxheight", "padding", "inset", "childpadding", "textpadding", "borderround", "foreimagewidth",
            "foreimageheight", "itemtextpadding", "textoffset", "pointersize"};
    // On a Font element only size is scaled; its other attributes stay as they are even when their
    // name is listed.
    if (element == "Font") return name == "size";
    for (const char* n : kNames)
        if (name == n) return true;
    return false;
}

// Each comma-separated part is read with atoi, scaled and joined again: "4,2,4,2" at 1.5 becomes
// "6,3,6,3"; a part that is not a number becomes 0.
std::string ScaleList(const std::string& value) {
    std::string out;
    std::istringstream parts(value);
    std::string part;
    bool first = true;
    while (std::getline(parts, part, ',')) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(Scaled(std::atoi(part.c_str())));
    }
    return out;
}

// Recurses through element children only; text and comment nodes keep their content.
void ScaleNode(pugi::xml_node node) {
    for (pugi::xml_attribute a : node.attributes())
        if (IsGeometry(node.name(), a.name())) a.set_value(ScaleList(a.value()).c_str());
    for (pugi::xml_node child : node.children())
        if (child.type() == pugi::node_element) ScaleNode(child);
}

bool ScaleLayout(const std::string& inPath, const std::string& outPath) {
    pugi::xml_document doc;
    // parse_comments keeps the layout's comments so they reach the output file.
    pugi::xml_parse_result r = doc.load_file(inPath.c_str(), pugi::parse_default | pugi::parse_comments, pugi::encoding_utf8);
    if (!r) {
        std::fprintf(stderr, "%s: %s at offset %td\n", inPath.c_str(), r.description(), r.offset);
        return false;
    }
    ScaleNode(doc.document_element());
    // The output is re-indented with two spaces, so its layout of lines need not match the source.
    if (!doc.save_file(outPath.c_str(), "  ", pugi::format_default, pugi::encoding_utf8)) {
        std::fprintf(stderr, "cannot write %s\n", outPath.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string images, layouts, out;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // atof yields 0 for a non-number, which the check below refuses; an option with no value
        // after it falls through to the usage error.
        if (a == "--scale" && i + 1 < argc) g_scale = std::atof(argv[++i]);
        else if (a == "--images" && i + 1 < argc) images = argv[++i];
        else if (a == "--layouts" && i + 1 < argc) layouts = argv[++i];
        else if (a == "--out" && i + 1 < argc) out = argv[++i];
        else if (!a.empty() && a[0] != '-') files.push_back(a);
        else {
            std::fprintf(stderr, "usage: skingen --scale S --images FILE --layouts DIR --out DIR LAYOUT.xml...\n");
            return 2;
        }
    }
    // !(g_scale > 0) refuses NaN as well as zero and negative scales.
    if (images.empty() || layouts.empty() || out.empty() || !(g_scale > 0)) {
        std::fprintf(stderr, "usage: skingen --scale S --images FILE --layouts DIR --out DIR LAYOUT.xml...\n");
        return 2;
    }
    std::vector<ImageSpec> specs;
    // All images are written before any layout; the first failure stops with exit code 1, keeping
    // what was already written.
    if (!ReadImages(images, specs)) return 1;
    for (const ImageSpec& s : specs)
        if (!DrawImage(s, out)) return 1;
    for (const std::string& f : files)
        if (!ScaleLayout(layouts + "/" + f, out + "/" + f)) return 1;
    // Frees cairo's static caches so leak checkers see none; this is reached only on success.
    cairo_debug_reset_static_data();
    return 0;
}
