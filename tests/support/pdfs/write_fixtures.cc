// Writes the test documents into a directory (seeds for the fuzz target).
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pdfs.h"
#include "testpki/testpki.h"

// Writes one seed PDF for each named variant into DIR. It exits with 2 when the argument count is
// wrong and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: chipkey-write-fixtures DIR\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  using testpdfs::Options;
  // Starts from default Options and lets f change a few fields before building a classic-table
  // document, so each entry below states only how it differs from the default.
  auto with = [](std::function<void(Options&)> f) {
    Options o;
    f(o);
    return testpdfs::Make(o);
  };
  // Generators run only when the loop below calls them, one per file, in the order listed.
  std::vector<std::pair<std::string, std::function<std::string()>>> docs = {
      {"classic", [] { return testpdfs::Make(); }},
      {"v14", [&] { return with([](Options& o) { o.version = "1.4"; }); }},
      {"oneline", [&] { return with([](Options& o) { o.multiLineTrailer = false; o.withID = false; }); }},
      {"nested", [&] { return with([](Options& o) { o.pageTree = {2, 3}; }); }},
      {"contents-array", [&] { return with([](Options& o) { o.contentsArray = true; }); }},
      {"indirect-annots", [&] { return with([](Options& o) { o.annots = testpdfs::Annots::IndirectArray; }); }},
      {"inline-annots", [&] { return with([](Options& o) { o.annots = testpdfs::Annots::Inline; }); }},
      {"form", [&] { return with([](Options& o) { o.form = true; o.signatureFields = 2; }); }},
      {"page-gen1", [&] { return with([](Options& o) { o.page1Generation = 1; }); }},
      {"incremental", [] { return testpdfs::AppendUpdate(testpdfs::Make()); }},
      {"objstm", [] { return testpdfs::WithObjectStreams(testpdfs::Make(Options{.form = true})); }},
      {"linearized", [] { return testpdfs::Linearized(testpdfs::Make(Options{.pageTree = {3}})); }},
      {"encrypted", [] { return testpdfs::Encrypted(testpdfs::Make()); }},
  };
  // Each name becomes the file name with ".pdf" added, e.g. "nested" gives DIR/nested.pdf.
  for (const auto& [name, make] : docs) testsupport::WriteFile(dir / (name + ".pdf"), make());
  return 0;
}
