// The font libraries that the drawing library's text code calls, loaded at that code's first call. The server
// draws no text, and loading FreeType and fontconfig at exec, with the five libraries that they load in
// turn, took about a third of the time of a server that only says its version. The server names neither
// library: each function below loads the system's copy of its library when it is first called (the copy
// that the distribution keeps up to date) and goes on into it, as a call through the library's own entry
// would. Only the server, which takes the drawing library from its static archive, is linked with them.

#include <dlfcn.h>
#include <unistd.h>

// FreeType's headers, then fontconfig's, whose FreeType part needs both.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BITMAP_H
#include FT_FONT_FORMATS_H
#include FT_LCD_FILTER_H
#include FT_MULTIPLE_MASTERS_H
#include FT_OUTLINE_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H

#include <fontconfig/fontconfig.h>

#include <fontconfig/fcfreetype.h>

#include <cstdio>

namespace {

// The libraries by their sonames, which name the interfaces that these declarations describe.
constexpr const char* freetype = "libfreetype.so.6";
constexpr const char* fontconfig = "libfontconfig.so.1";

// The entry of function name in library, loaded now. Without it the text cannot be drawn, and the caller has
// no way to hear of a failure, so the server ends with one line, exit status 1.
void* entry(const char* library, const char* name) {
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  void* f = lib != nullptr ? dlsym(lib, name) : nullptr;
  if (f == nullptr) {
    std::fprintf(stderr, "hx5:fonts: cannot load %s from %s: %s\n", name, library, dlerror());
    _exit(1);
  }
  return f;
}

template <typename F>
F* resolved(const char* library, const char* name) {
  return reinterpret_cast<F*>(entry(library, name));
}

}  // namespace

// Defines function name of library, whose declaration in the library's header gives its type, as a call of
// the library's own, which is looked up once.
#define HX5_FONTCALL(library, ret, name, params, args)                  \
  extern "C" ret name params {                                          \
    static auto* const real = resolved<decltype(name)>(library, #name); \
    return real args;                                                   \
  }

HX5_FONTCALL(freetype, FT_Error, FT_Bitmap_Convert,
             (FT_Library library, const FT_Bitmap* source, FT_Bitmap* target, FT_Int alignment),
             (library, source, target, alignment))
HX5_FONTCALL(freetype, FT_Error, FT_Bitmap_Done, (FT_Library library, FT_Bitmap* bitmap), (library, bitmap))
HX5_FONTCALL(freetype, void, FT_Bitmap_New, (FT_Bitmap * abitmap), (abitmap))
HX5_FONTCALL(freetype, FT_Error, FT_Done_Face, (FT_Face face), (face))
HX5_FONTCALL(freetype, FT_Error, FT_Done_FreeType, (FT_Library library), (library))
HX5_FONTCALL(freetype, FT_Error, FT_Done_MM_Var, (FT_Library library, FT_MM_Var* amaster), (library, amaster))
HX5_FONTCALL(freetype, FT_ULong, FT_Get_First_Char, (FT_Face face, FT_UInt* agindex), (face, agindex))
HX5_FONTCALL(freetype, FT_Error, FT_Get_Glyph_Name,
             (FT_Face face, FT_UInt glyph_index, FT_Pointer buffer, FT_UInt buffer_max),
             (face, glyph_index, buffer, buffer_max))
HX5_FONTCALL(freetype, FT_Error, FT_Get_MM_Var, (FT_Face face, FT_MM_Var** amaster), (face, amaster))
HX5_FONTCALL(freetype, FT_ULong, FT_Get_Next_Char, (FT_Face face, FT_ULong char_code, FT_UInt* agindex),
             (face, char_code, agindex))
HX5_FONTCALL(freetype, FT_Error, FT_Get_Var_Blend_Coordinates,
             (FT_Face face, FT_UInt num_coords, FT_Fixed* coords), (face, num_coords, coords))
HX5_FONTCALL(freetype, FT_Error, FT_Get_Var_Design_Coordinates,
             (FT_Face face, FT_UInt num_coords, FT_Fixed* coords), (face, num_coords, coords))
HX5_FONTCALL(freetype, const char*, FT_Get_X11_Font_Format, (FT_Face face), (face))
HX5_FONTCALL(freetype, void, FT_GlyphSlot_Embolden, (FT_GlyphSlot slot), (slot))
HX5_FONTCALL(freetype, void, FT_GlyphSlot_Oblique, (FT_GlyphSlot slot), (slot))
HX5_FONTCALL(freetype, FT_Error, FT_Init_FreeType, (FT_Library * alibrary), (alibrary))
HX5_FONTCALL(freetype, FT_Error, FT_Library_SetLcdFilter, (FT_Library library, FT_LcdFilter filter),
             (library, filter))
HX5_FONTCALL(freetype, FT_Error, FT_Load_Glyph, (FT_Face face, FT_UInt glyph_index, FT_Int32 load_flags),
             (face, glyph_index, load_flags))
HX5_FONTCALL(freetype, FT_Error, FT_Load_Sfnt_Table,
             (FT_Face face, FT_ULong tag, FT_Long offset, FT_Byte* buffer, FT_ULong* length),
             (face, tag, offset, buffer, length))
HX5_FONTCALL(freetype, FT_Error, FT_New_Face,
             (FT_Library library, const char* filepathname, FT_Long face_index, FT_Face* aface),
             (library, filepathname, face_index, aface))
HX5_FONTCALL(freetype, FT_Error, FT_Outline_Decompose,
             (FT_Outline * outline, const FT_Outline_Funcs* func_interface, void* user),
             (outline, func_interface, user))
HX5_FONTCALL(freetype, void, FT_Outline_Get_CBox, (const FT_Outline* outline, FT_BBox* acbox),
             (outline, acbox))
HX5_FONTCALL(freetype, void, FT_Outline_Transform, (const FT_Outline* outline, const FT_Matrix* matrix),
             (outline, matrix))
HX5_FONTCALL(freetype, void, FT_Outline_Translate,
             (const FT_Outline* outline, FT_Pos xOffset, FT_Pos yOffset), (outline, xOffset, yOffset))
HX5_FONTCALL(freetype, FT_Error, FT_Render_Glyph, (FT_GlyphSlot slot, FT_Render_Mode render_mode),
             (slot, render_mode))
HX5_FONTCALL(freetype, FT_Error, FT_Set_Char_Size,
             (FT_Face face, FT_F26Dot6 char_width, FT_F26Dot6 char_height, FT_UInt horz_resolution,
              FT_UInt vert_resolution),
             (face, char_width, char_height, horz_resolution, vert_resolution))
HX5_FONTCALL(freetype, void, FT_Set_Transform, (FT_Face face, FT_Matrix* matrix, FT_Vector* delta),
             (face, matrix, delta))
HX5_FONTCALL(freetype, FT_Error, FT_Set_Var_Design_Coordinates,
             (FT_Face face, FT_UInt num_coords, FT_Fixed* coords), (face, num_coords, coords))
HX5_FONTCALL(freetype, void, FT_Vector_Transform, (FT_Vector * vector, const FT_Matrix* matrix),
             (vector, matrix))

HX5_FONTCALL(fontconfig, FcConfig*, FcConfigGetCurrent, (void), ())
HX5_FONTCALL(fontconfig, FcBool, FcConfigSubstitute, (FcConfig * config, FcPattern* p, FcMatchKind kind),
             (config, p, kind))
HX5_FONTCALL(fontconfig, void, FcDefaultSubstitute, (FcPattern * pattern), (pattern))
HX5_FONTCALL(fontconfig, FcPattern*, FcFontMatch, (FcConfig * config, FcPattern* p, FcResult* result),
             (config, p, result))
HX5_FONTCALL(fontconfig, FT_UInt, FcFreeTypeCharIndex, (FT_Face face, FcChar32 ucs4), (face, ucs4))
HX5_FONTCALL(fontconfig, FcBool, FcInitBringUptoDate, (void), ())
HX5_FONTCALL(fontconfig, FcBool, FcNameConstant, (const FcChar8* string, int* result), (string, result))
HX5_FONTCALL(fontconfig, FcBool, FcPatternAddBool, (FcPattern * p, const char* object, FcBool b),
             (p, object, b))
HX5_FONTCALL(fontconfig, FcBool, FcPatternAddDouble, (FcPattern * p, const char* object, double d),
             (p, object, d))
HX5_FONTCALL(fontconfig, FcBool, FcPatternAddInteger, (FcPattern * p, const char* object, int i),
             (p, object, i))
HX5_FONTCALL(fontconfig, FcBool, FcPatternAddString, (FcPattern * p, const char* object, const FcChar8* s),
             (p, object, s))
HX5_FONTCALL(fontconfig, FcPattern*, FcPatternCreate, (void), ())
HX5_FONTCALL(fontconfig, FcBool, FcPatternDel, (FcPattern * p, const char* object), (p, object))
HX5_FONTCALL(fontconfig, void, FcPatternDestroy, (FcPattern * p), (p))
HX5_FONTCALL(fontconfig, FcPattern*, FcPatternDuplicate, (const FcPattern* p), (p))
HX5_FONTCALL(fontconfig, FcResult, FcPatternGet, (const FcPattern* p, const char* object, int id, FcValue* v),
             (p, object, id, v))
HX5_FONTCALL(fontconfig, FcResult, FcPatternGetBool,
             (const FcPattern* p, const char* object, int n, FcBool* b), (p, object, n, b))
HX5_FONTCALL(fontconfig, FcResult, FcPatternGetFTFace,
             (const FcPattern* p, const char* object, int n, FT_Face* f), (p, object, n, f))
HX5_FONTCALL(fontconfig, FcResult, FcPatternGetInteger,
             (const FcPattern* p, const char* object, int n, int* i), (p, object, n, i))
HX5_FONTCALL(fontconfig, FcResult, FcPatternGetString,
             (const FcPattern* p, const char* object, int n, FcChar8** s), (p, object, n, s))
