#include "appearance/font_set.h"

#include <utility>

namespace appearance {

namespace {

struct ParsedFaces {
  common::Result<Face> regular;
  common::Result<Face> bold;
};

// The built-in programs never change, so they are parsed once; the faces are
// immutable and safe to share between signing runs on any thread.
const ParsedFaces& BuiltInFaces() {
  static const ParsedFaces faces{Face::Parse(EmbeddedRegularTTF()), Face::Parse(EmbeddedBoldTTF())};
  return faces;
}

common::Result<FontSet> MakeSet(const common::Result<Face>& regular, const common::Result<Face>& bold) {
  if (!regular) return common::Fail(common::Errorf("parse regular: {}", common::W(regular.error())));
  if (!bold) return common::Fail(common::Errorf("parse bold: {}", common::W(bold.error())));
  FontSet set;
  set.Regular = *regular;
  set.Bold = *bold;
  set.RegularTTF = set.Regular.Bytes();
  set.BoldTTF = set.Bold.Bytes();
  return set;
}

}  // namespace

common::Result<FontSet> LoadFontSet() {
  const ParsedFaces& faces = BuiltInFaces();
  return MakeSet(faces.regular, faces.bold);
}

common::Result<FontSet> LoadFontSetFrom(std::string_view regular_ttf, std::string_view bold_ttf) {
  return MakeSet(Face::Parse(regular_ttf), Face::Parse(bold_ttf));
}

}  // namespace appearance
