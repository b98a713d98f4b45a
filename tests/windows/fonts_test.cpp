// The font libraries of a program linked as the server is: it names none of them, and text that the drawing
// library draws loads them at its first call and comes out inked, as with the libraries named at link time.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Whether the process has loaded the library of this soname, without loading it.
bool loaded(const char* soname) {
  void* lib = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (lib != nullptr) dlclose(lib);
  return lib != nullptr;
}

// The libraries that a program's dynamic section names, as readelf lists them.
std::string needed(const char* program) {
  const std::string command = std::string("readelf -d ") + program + " 2>&1";
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "cannot run readelf";
  std::string out;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr)
    if (std::string(line).find("(NEEDED)") != std::string::npos) out += line;
  pclose(p);
  return out;
}

TEST(Fonts, NeitherTheServerNorThisProgramNamesAFontLibrary) {
  for (const char* program : {HX5_SERVER, "/proc/self/exe"}) {
    const std::string libraries = needed(program);
    EXPECT_NE(libraries.find("libc.so"), std::string::npos) << program << ": " << libraries;
    EXPECT_EQ(libraries.find("freetype"), std::string::npos) << program << ": " << libraries;
    EXPECT_EQ(libraries.find("fontconfig"), std::string::npos) << program << ": " << libraries;
  }
}

TEST(Fonts, TextLoadsTheLibrariesAtItsFirstCallAndIsDrawn) {
  EXPECT_FALSE(loaded("libfreetype.so.6"));
  EXPECT_FALSE(loaded("libfontconfig.so.1"));
  constexpr int w = 80;
  constexpr int h = 40;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 24);
  cairo_move_to(cr, 4, 30);
  cairo_show_text(cr, "Hx5");
  EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  int inked = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint32_t v;
      std::memcpy(&v, data + y * stride + x * 4, sizeof v);
      if ((v & 0xffffff) != 0xffffff) ++inked;
    }
  // Three bold letters of 24 pixels ink a few hundred pixels.
  EXPECT_GT(inked, 100);
  EXPECT_TRUE(loaded("libfreetype.so.6"));
  EXPECT_TRUE(loaded("libfontconfig.so.1"));
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

}  // namespace
