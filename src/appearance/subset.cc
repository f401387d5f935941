#include "appearance/subset.h"

#include <cstdint>
#include <memory>

#include <hb-subset.h>

namespace appearance {

namespace {

template <typename T, void (*Destroy)(T*)>
struct HbDeleter {
  void operator()(T* p) const { Destroy(p); }
};
using BlobPtr = std::unique_ptr<hb_blob_t, HbDeleter<hb_blob_t, hb_blob_destroy>>;
using FacePtr = std::unique_ptr<hb_face_t, HbDeleter<hb_face_t, hb_face_destroy>>;
using InputPtr = std::unique_ptr<hb_subset_input_t, HbDeleter<hb_subset_input_t, hb_subset_input_destroy>>;

// Positioning and substitution belong to shaping; a PDF draws the glyphs
// the content stream names, so these only add weight (and would pull their
// alternates and ligatures into the glyph closure).
constexpr hb_tag_t kLayoutTables[] = {HB_TAG('G', 'S', 'U', 'B'), HB_TAG('G', 'P', 'O', 'S'),
                                      HB_TAG('G', 'D', 'E', 'F')};

}  // namespace

common::Result<std::string> SubsetProgram(std::string_view ttf, const UsedGlyphs& used) {
  // READONLY: HarfBuzz reads the caller's bytes in place, only during this call.
  BlobPtr blob(hb_blob_create(ttf.data(), static_cast<unsigned>(ttf.size()), HB_MEMORY_MODE_READONLY, nullptr,
                              nullptr));
  FacePtr face(hb_face_create(blob.get(), 0));
  // An unreadable program gives HarfBuzz's empty face, which has no glyphs.
  if (hb_face_get_glyph_count(face.get()) == 0) return common::Fail("not a font program");

  InputPtr input(hb_subset_input_create_or_fail());
  if (!input) return common::Fail("subsetting failed");
  hb_subset_input_set_flags(input.get(), HB_SUBSET_FLAGS_RETAIN_GIDS | HB_SUBSET_FLAGS_NOTDEF_OUTLINE);
  hb_set_t* glyphs = hb_subset_input_glyph_set(input.get());
  hb_set_t* unicodes = hb_subset_input_unicode_set(input.get());
  for (const auto& [glyph, ch] : used) {
    hb_set_add(glyphs, glyph);
    // Only for the subset's own cmap, so the program stays usable outside
    // the PDF; the PDF reaches its glyphs by index.
    if (glyph != 0) hb_set_add(unicodes, static_cast<hb_codepoint_t>(ch));
  }
  hb_set_t* drop = hb_subset_input_set(input.get(), HB_SUBSET_SETS_DROP_TABLE_TAG);
  for (hb_tag_t tag : kLayoutTables) hb_set_add(drop, tag);

  FacePtr subset(hb_subset_or_fail(face.get(), input.get()));
  if (!subset) return common::Fail("subsetting failed");
  BlobPtr out(hb_face_reference_blob(subset.get()));
  unsigned length = 0;
  const char* data = hb_blob_get_data(out.get(), &length);
  if (data == nullptr || length == 0) return common::Fail("subsetting failed");
  return std::string(data, length);
}

std::string SubsetTag(std::string_view font_name, const UsedGlyphs& used) {
  // FNV-1a (64 bits): stable across builds and platforms, unlike std::hash.
  uint64_t h = 0xcbf29ce484222325u;
  auto mix = [&h](uint8_t byte) {
    h ^= byte;
    h *= 0x100000001b3u;
  };
  for (char c : font_name) mix(static_cast<uint8_t>(c));
  mix(0);
  for (const auto& [glyph, ch] : used) {
    mix(static_cast<uint8_t>(glyph >> 8));
    mix(static_cast<uint8_t>(glyph & 0xFF));
    // The characters shape the subset's cmap, so they name it too.
    for (int shift = 24; shift >= 0; shift -= 8) mix(static_cast<uint8_t>(static_cast<uint32_t>(ch) >> shift));
  }
  std::string tag(6, 'A');
  for (char& c : tag) {
    c = static_cast<char>('A' + h % 26);
    h /= 26;
  }
  return tag;
}

}  // namespace appearance
