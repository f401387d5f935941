// The two font programs, linked into the program as read-only data by the
// assembler's .incbin: no generated source, no build step, and the build
// stays as fast as copying the bytes.
//
// CHIPKEY_FONT_DIR comes from the package's CMakeLists, which also makes this
// file depend on the font files (and on their hashes, so a compiler cache
// never hands back an object built from older fonts).
#include <cstddef>
#include <string_view>

#include "appearance/font_set.h"

#ifndef CHIPKEY_FONT_DIR
#error "CHIPKEY_FONT_DIR must name the directory of the font files"
#endif

// ELF symbols are kept inside the program; PE (MinGW) has no .hidden and
// names its read-only section .rdata. Both need the GNU assembler.
#if defined(__ELF__)
#define CHIPKEY_RODATA ".rodata"
#define CHIPKEY_HIDE(sym) ".hidden " sym "\n"
#else
#define CHIPKEY_RODATA ".rdata"
#define CHIPKEY_HIDE(sym) ""
#endif

#define CHIPKEY_INCBIN(sym, file)                   \
  asm(".pushsection " CHIPKEY_RODATA "\n"           \
      ".balign 16\n"                                \
      ".global " #sym "_begin\n" CHIPKEY_HIDE(#sym "_begin") \
      #sym "_begin:\n"                              \
      ".incbin \"" CHIPKEY_FONT_DIR "/" file "\"\n" \
      ".global " #sym "_end\n" CHIPKEY_HIDE(#sym "_end") \
      #sym "_end:\n"                                \
      ".byte 0\n"                                   \
      ".popsection\n")

CHIPKEY_INCBIN(chipkey_font_regular, "OpenSans-Regular.ttf");
CHIPKEY_INCBIN(chipkey_font_bold, "OpenSans-Bold.ttf");

extern "C" {
extern const char chipkey_font_regular_begin[];
extern const char chipkey_font_regular_end[];
extern const char chipkey_font_bold_begin[];
extern const char chipkey_font_bold_end[];
}

namespace appearance {

// Tie the build to the exact font files (see the CMakeLists).
[[maybe_unused]] static constexpr std::string_view kFontHashes = CHIPKEY_FONT_HASHES;

std::string_view EmbeddedRegularTTF() {
  return {chipkey_font_regular_begin,
          static_cast<size_t>(chipkey_font_regular_end - chipkey_font_regular_begin)};
}

std::string_view EmbeddedBoldTTF() {
  return {chipkey_font_bold_begin, static_cast<size_t>(chipkey_font_bold_end - chipkey_font_bold_begin)};
}

}  // namespace appearance
