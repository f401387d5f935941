/*
 * Builds small PDF files as text for tests and pulls signature data back out of signed ones. Make
 * assembles a catalog, a flat or two-level page tree, optional annotations, form widgets,
 * signature fields and PDF/A metadata as Options asks. It feeds a Builder that hands out object
 * numbers before bodies exist, so objects can point at each other and be filled in later. The
 * Builder then writes one classic xref table and trailer. AppendUpdate adds an incremental update
 * to such a file. Qpdf runs the qpdf tool through Run to rewrite a file with object streams,
 * linearization or encryption. LastByteRange and LastCMS read the last /ByteRange and the
 * signature bytes it frames.
 */
#include "pdfs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "testpki/testpki.h"

// Process environment, passed unchanged to each spawned program.
extern char** environ;

namespace testpdfs {

namespace {

// Body is the text written between "obj" and "endobj".
struct Obj {
  int gen = 0;
  std::string body;
};

class Builder {
 public:
  // Numbers start at 1 and are never reused; a number reserved but never Set becomes a free xref
  // entry.
  int Reserve() { return next_++; }
  int Peek() const { return next_; }
  void Set(int id, std::string body, int gen = 0) { objs_[id] = Obj{gen, std::move(body)}; }
  int Add(std::string body) {
    int id = Reserve();
    Set(id, std::move(body));
    return id;
  }
  std::string Ref(int id) const {
    auto it = objs_.find(id);
    int gen = it == objs_.end() ? 0 : it->second.gen;
    return fmt::format("{} {} R", id, gen);
  }
  // Generation numbers kept apart from bodies, so a reserved object's references can use its
  // generation before the body is set; Write and RefG read these.
  void SetGen(int id, int gen) { gens_[id] = gen; }
  int Gen(int id) const {
    auto it = gens_.find(id);
    return it == gens_.end() ? 0 : it->second;
  }
  std::string RefG(int id) const { return fmt::format("{} {} R", id, Gen(id)); }

  std::string Write(const Options& o, int root, int info) {
    // The table covers every number handed out, or more when Options asks for a higher last
    // object.
    int highest = std::max(next_ - 1, o.highestObject);
    std::string out = fmt::format("%PDF-{}\n%\xE2\xE3\xCF\xD3\n", o.version);
    std::map<int, size_t> offsets;
    // std::map iterates in id order, so objects land in the file in ascending number and their
    // offsets grow.
    for (const auto& [id, obj] : objs_) {
      offsets[id] = out.size();
      out += fmt::format("{} {} obj\n{}\nendobj\n", id, Gen(id), obj.body);
    }
    size_t xref = out.size();
    // One subsection from 0 whose count includes object 0; with highest 5 it reads "0 6" and six
    // entries follow.
    out += fmt::format("xref\n0 {}\n", highest + 1);
    out += "0000000000 65535 f\r\n";
    for (int id = 1; id <= highest; id++) {
      auto it = offsets.find(id);
      if (it == offsets.end()) {
        // Numbers with no body are listed free, so the table has no gaps.
        out += "0000000000 00001 f\r\n";
      } else {
        // Each entry is 20 bytes: a 10-digit offset, a 5-digit generation, a type letter and CR
        // LF.
        out += fmt::format("{:010d} {:05d} n\r\n", it->second, Gen(id));
      }
    }
    std::string idEntry = o.withID ? "/ID [<0123456789abcdef0123456789abcdef> <fedcba9876543210fedcba9876543210>]" : "";
    if (o.multiLineTrailer) {
      out += fmt::format("trailer\n<<\n  /Size {}\n  /Root {} 0 R\n  /Info {} 0 R\n{}{}>>\n", highest + 1, root, info,
                         idEntry.empty() ? "" : "  ", idEntry.empty() ? "" : idEntry + "\n");
    } else {
      out += fmt::format("trailer\n<< /Size {} /Root {} 0 R /Info {} 0 R {}>>\n", highest + 1, root, info,
                         idEntry.empty() ? "" : idEntry + " ");
    }
    // startxref gives the byte offset of the "xref" keyword recorded above.
    out += fmt::format("startxref\n{}\n%%EOF\n", xref);
    return out;
  }

 private:
  int next_ = 1;
  std::map<int, Obj> objs_;
  std::map<int, int> gens_;
};

std::string Stream(const std::string& data) {
  // /Length counts only data; the newline before "endstream" is outside it.
  return fmt::format("<< /Length {} >>\nstream\n{}\nendstream", data.size(), data);
}

}  // namespace

std::string PDFAMetadata(int part, const std::string& conformance, bool attributes) {
  // As attributes, part and conformance also close the rdf:Description start tag; otherwise the
  // tag is closed first and they follow as child elements.
  const std::string ids =
      attributes ? fmt::format("\n      pdfaid:part=\"{}\" pdfaid:conformance=\"{}\">", part, conformance)
                 : fmt::format(">\n      <pdfaid:part>{}</pdfaid:part>\n      <pdfaid:conformance>{}</pdfaid:conformance>",
                               part, conformance);
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
         "  <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
         "    <rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
         "      xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\"" +
         ids +
         "\n      <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Test document</rdf:li></rdf:Alt></dc:title>\n"
         "    </rdf:Description>\n  </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

namespace {

// A stand-in ICC profile: the 128-byte header of a display profile in the
// colour space of n components and an empty tag table. Enough for a
// document that names its output intent; not a profile to convert with.
std::string ProfileStub(int n) {
  // 128 header bytes plus a 4-byte tag count left at zero.
  std::string h(132, '\0');
  // Writes v big-endian, most significant byte first.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) h[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  auto put4 = [&](size_t at, const char* tag) { h.replace(at, 4, tag, 4); };
  // The profile's declared size is its own length, 132.
  put32(0, static_cast<uint32_t>(h.size()));
  put32(8, 0x02100000);  // version 2.1
  put4(12, n == 4 ? "prtr" : "mntr");
  put4(16, n == 4 ? "CMYK" : n == 1 ? "GRAY" : "RGB ");
  put4(20, "XYZ ");
  put4(36, "acsp");
  return h;
}

}  // namespace

std::string Make(const Options& o) {
  Builder b;
  // Reserved first so the catalog and the page-tree root are objects 1 and 2, before any body is
  // known.
  int root = b.Reserve();
  int pagesRoot = b.Reserve();
  int info = b.Add(fmt::format("<< /Title ({}) /Producer (chipkey tests) >>", o.title));
  int font = b.Add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");

  std::vector<int> fieldIds;
  std::vector<int> page1Annots;  // widgets that live on page 1
  std::vector<int> kids;
  int pageNo = 0;
  int page1 = 0;
  std::string page1Body;
  // One entry in pageTree puts every page directly under the root; more entries make an
  // intermediate /Pages node for each.
  bool flat = o.pageTree.size() == 1;

  auto makePage = [&](int parent) {
    pageNo++;
    int id = b.Reserve();
    if (pageNo == 1) {
      page1 = id;
      // The chosen generation is stored before any reference to page 1 is made, so every RefG to
      // it agrees with its xref entry.
      b.SetGen(id, o.page1Generation);
    }
    std::string contents;
    if (pageNo == 1 && o.contentsArray) {
      int c1 = b.Add(Stream("q 0.9 0.9 1 rg 20 20 555 802 re f Q"));
      int c2 = b.Add(Stream(fmt::format("BT /F1 24 Tf 72 760 Td ({}) Tj ET", o.title)));
      int c3 = b.Add(Stream("BT /F1 12 Tf 72 730 Td (Third content stream) Tj ET"));
      contents = fmt::format("[{} {} {}]", b.RefG(c1), b.RefG(c2), b.RefG(c3));
    } else {
      int c = b.Add(Stream(fmt::format("BT /F1 24 Tf 72 760 Td (Page {} of {}) Tj ET", pageNo, o.title)));
      contents = b.RefG(c);
    }
    std::string extra;
    if (pageNo == 1 && o.annots != Annots::None) {
      std::string link = "<< /Type /Annot /Subtype /Link /Rect [72 700 200 720] /Border [0 0 0] "
                         "/A << /S /URI /URI (https://example.org/) >> >>";
      std::string text = "<< /Type /Annot /Subtype /Text /Rect [300 700 320 720] /Contents (A note) /Open false >>";
      // Inline puts the annotation dictionaries directly in the array; IndirectArray makes the
      // array an object of its own; any other mode puts an array of references in the page.
      if (o.annots == Annots::Inline) {
        extra = fmt::format(" /Annots [{} {}]", link, text);
      } else {
        int a1 = b.Add(link);
        int a2 = b.Add(text);
        std::string arr = fmt::format("[{} {}]", b.RefG(a1), b.RefG(a2));
        if (o.annots == Annots::IndirectArray) {
          extra = fmt::format(" /Annots {}", b.RefG(b.Add(arr)));
        } else {
          extra = " /Annots " + arr;
        }
      }
    }
    if (!o.mediaBox.empty()) extra += " /MediaBox " + o.mediaBox;
    if (pageNo == 1 && !o.page1Extra.empty()) extra += " " + o.page1Extra;
    std::string body = fmt::format("<< /Type /Page /Parent {} 0 R /Resources << /Font << /F1 {} 0 R >> >> /Contents {}{}",
                                   parent, font, contents, extra);
    if (pageNo == 1) {
      // Kept without its closing ">>" so the form's widgets can be added; it is closed near the
      // end of Make.
      page1Body = body;  // finished once the form's widgets are known
    } else {
      b.Set(id, body + " >>");
    }
    return id;
  };

  int total = 0;
  if (flat) {
    for (int i = 0; i < o.pageTree[0]; i++) kids.push_back(makePage(pagesRoot));
    total = o.pageTree[0];
  } else {
    // For pageTree {2, 3} this makes two /Pages nodes of 2 and 3 leaves, and total becomes 5.
    for (int n : o.pageTree) {
      int node = b.Reserve();
      std::vector<int> leaves;
      for (int i = 0; i < n; i++) leaves.push_back(makePage(node));
      std::string k;
      for (int l : leaves) k += b.RefG(l) + " ";
      b.Set(node, fmt::format("<< /Type /Pages /Parent {} 0 R /Kids [{}] /Count {} >>", pagesRoot, k, n));
      kids.push_back(node);
      total += n;
    }
  }
  std::string k;
  for (int id : kids) k += b.RefG(id) + " ";
  // Appended raw and not counted in /Count.
  if (!o.extraRootKids.empty()) k += o.extraRootKids + " ";
  b.Set(pagesRoot, fmt::format("<< /Type /Pages /Kids [{}] /Count {}{}{} >>", k, total,
                               o.pagesRootExtra.empty() ? "" : " ", o.pagesRootExtra));

  std::string acro;
  // Signature fields alone also produce an AcroForm, without the text field and the checkbox.
  if (o.form || o.signatureFields > 0) {
    if (o.form) {
      // The two checkbox appearances, keyed /Yes and /Off in the widget below.
      int on = b.Add(Stream("q 0 0 0 rg BT /ZaDb 12 Tf 2 3 Td (4) Tj ET Q"));
      int off = b.Add(Stream(""));
      int tap = b.Add(Stream("/Tx BMC BT /Helv 12 Tf 2 5 Td (Maria Ionescu) Tj ET EMC"));
      int text = b.Add(fmt::format(
          "<< /Type /Annot /Subtype /Widget /FT /Tx /T (fullname) /V (Maria Ionescu) /DA (/Helv 12 Tf 0 g) "
          "/Rect [72 600 300 620] /P {} /F 4 /AP << /N {} 0 R >> >>",
          b.RefG(page1), tap));
      int box = b.Add(fmt::format(
          "<< /Type /Annot /Subtype /Widget /FT /Btn /T (agree) /V /Yes /AS /Yes /Rect [72 570 86 584] /P {} /F 4 "
          "/AP << /N << /Yes {} 0 R /Off {} 0 R >> >> >>",
          b.RefG(page1), on, off));
      fieldIds.push_back(text);
      fieldIds.push_back(box);
      page1Annots.push_back(text);
      page1Annots.push_back(box);
    }
    for (int i = 0; i < o.signatureFields; i++) {
      // Signature fields are named Existing1, Existing2 and so on, each with a zero-size rectangle
      // on page 1.
      int sig = b.Add(fmt::format("<< /Type /Annot /Subtype /Widget /FT /Sig /T (Existing{}) /Rect [0 0 0 0] /P {} /F 132 >>",
                                  i + 1, b.RefG(page1)));
      fieldIds.push_back(sig);
      page1Annots.push_back(sig);
    }
    int helv = b.Add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    int zadb = b.Add("<< /Type /Font /Subtype /Type1 /BaseFont /ZapfDingbats >>");
    std::string f;
    for (int id : fieldIds) f += b.RefG(id) + " ";
    acro = fmt::format(" /AcroForm << /Fields [{}] /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv {} 0 R /ZaDb {} 0 R >> >> >>",
                       f, helv, zadb);
  }
  std::string pdfa;
  // An output intent is only added inside PDF/A, and only when intentComponents is positive.
  if (o.pdfaPart > 0) {
    const std::string xmp = PDFAMetadata(o.pdfaPart, o.pdfaConformance, o.pdfaAttributes);
    int metadata = b.Add(fmt::format("<< /Type /Metadata /Subtype /XML /Length {} >>\nstream\n{}\nendstream",
                                     xmp.size(), xmp));
    pdfa = fmt::format(" /Metadata {} 0 R", metadata);
    if (o.intentComponents > 0) {
      const std::string icc = ProfileStub(o.intentComponents);
      int profile = b.Add(fmt::format("<< /N {} /Length {} >>\nstream\n{}\nendstream", o.intentComponents,
                                      icc.size(), icc));
      pdfa += fmt::format(
          " /OutputIntents [<< /Type /OutputIntent /S /GTS_PDFA1 /OutputConditionIdentifier ({}) "
          "/DestOutputProfile {} 0 R >>]",
          o.intentComponents == 4 ? "FOGRA39" : "sRGB IEC61966-2.1", profile);
    }
  }
  // catalogExtra is pasted raw before the closing ">>"; an empty one leaves just a space.
  b.Set(root, fmt::format("<< /Type /Catalog /Pages {} 0 R /PageMode /UseNone /ViewerPreferences << /DisplayDocTitle true >>{}{} {} >>",
                          pagesRoot, acro, pdfa, o.catalogExtra));

  // With other annotations present, the widgets still name page 1 through /P but the page does not
  // list them.
  if (!page1Annots.empty() && o.annots == Annots::None) {
    // The form's widgets sit on page 1 (only when the page has no other
    // annotations, which keeps the shapes of the fixtures independent).
    page1Body += " /Annots [";
    for (int id : page1Annots) page1Body += b.RefG(id) + " ";
    page1Body += "]";
  }
  // Closes page 1's dictionary whether or not widgets were added.
  b.Set(page1, page1Body + " >>");
  // Numbers below highestObject are reserved but left empty, so they show up as free entries; only
  // the last one gets a body.
  while (b.Peek() <= o.highestObject) {
    int id = b.Reserve();
    if (id == o.highestObject) b.Set(id, "<< /Padding true >>");
  }
  return b.Write(o, root, info);
}

// Finds the last startxref, /Size and /Root by searching backwards, so it follows the newest
// section of the file. The new object takes the old /Size as its number; with /Size 12 it is
// object 12 and the new /Size is 13.
std::string AppendUpdate(const std::string& pdf) {
  size_t sx = pdf.rfind("startxref");
  // Skips the 9 characters of "startxref"; stol then skips the newline.
  long prev = std::stol(pdf.substr(sx + 9));
  size_t sizePos = pdf.rfind("/Size ");
  long size = std::stol(pdf.substr(sizePos + 6));
  size_t rootPos = pdf.rfind("/Root ");
  long root = std::stol(pdf.substr(rootPos + 6));
  std::string out = pdf;
  size_t objAt = out.size();
  long id = size;
  out += fmt::format("{} 0 obj\n<< /Title (Updated incrementally) /Producer (chipkey tests) >>\nendobj\n", id);
  size_t xref = out.size();
  // One subsection with a single in-use entry, for the new object only.
  out += fmt::format("xref\n{} 1\n{:010d} 00000 n\r\n", id, objAt);
  // /Info points at the new object and /Prev at the previous xref, chaining the update to the
  // earlier section.
  out += fmt::format("trailer\n<<\n  /Size {}\n  /Root {} 0 R\n  /Info {} 0 R\n  /Prev {}\n>>\nstartxref\n{}\n%%EOF\n", size + 1,
                     root, id, prev, xref);
  return out;
}

int Run(const std::vector<std::string>& argv, std::string* output, int timeoutSeconds) {
  testsupport::TempDir dir;
  std::string outPath = (dir.path() / "out.txt").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdout goes to a file and stderr is then duplicated onto it, so both streams land interleaved
  // in one log.
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for args[0], and no shell is involved.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // A program that could not be started counts the same as a timeout.
  if (rc != 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  while (true) {
    // Polls every 5 ms without blocking so the deadline can be enforced.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child so no zombie is left behind.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (output) {
    std::ifstream in(outPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    *output = ss.str();
  }
  // Death by a signal also reports -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Qpdf(const std::string& pdf, const std::vector<std::string>& args) {
  testsupport::TempDir dir;
  auto in = dir.path() / "in.pdf";
  auto out = dir.path() / "out.pdf";
  testsupport::WriteFile(in, pdf);
  std::vector<std::string> argv = {"qpdf"};
  // Gives "qpdf <args> in.pdf out.pdf"; the files live in a directory removed on return.
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(in.string());
  argv.push_back(out.string());
  std::string log;
  int rc = Run(argv, &log);
  // qpdf exits 3 for warnings with a usable output.
  if (rc != 0 && rc != 3) throw std::runtime_error("qpdf failed: " + log);
  return testsupport::ReadFile(out);
}

std::string WithObjectStreams(const std::string& pdf) {
  // Object streams are generated while ordinary streams stay uncompressed.
  return Qpdf(pdf, {"--object-streams=generate", "--compress-streams=n"});
}

std::string Linearized(const std::string& pdf) { return Qpdf(pdf, {"--linearize"}); }

std::string Encrypted(const std::string& pdf, const std::string& userPassword) {
  // 256-bit encryption with the given user password and a fixed owner password; "--" ends qpdf's
  // encryption options.
  return Qpdf(pdf, {"--encrypt", userPassword, "owner-secret", "256", "--"});
}

std::array<int64_t, 4> LastByteRange(const std::string& pdf) {
  // Only the last /ByteRange in the file counts, which is the newest signature in an incrementally
  // updated file.
  size_t at = pdf.rfind("/ByteRange [");
  if (at == std::string::npos) throw std::runtime_error("no byte range");
  std::array<int64_t, 4> br{};
  // Skips the 12 characters of "/ByteRange [" and reads four integers from the next 60 characters.
  std::istringstream in(pdf.substr(at + 12, 60));
  in >> br[0] >> br[1] >> br[2] >> br[3];
  return br;
}

std::string LastCMS(const std::string& pdf) {
  auto br = LastByteRange(pdf);
  // The hex string sits between the two ranges; skipping "<" and ">" leaves it alone. For [0 100
  // 200 50] it starts at 101 and is 98 digits long.
  std::string hex = pdf.substr(static_cast<size_t>(br[1] + 1), static_cast<size_t>(br[2] - br[1] - 2));
  std::string der;
  // Each pair of hex digits becomes one byte; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) der.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  // The DER SEQUENCE's own length tells where the zero padding begins.
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return der;
  size_t len = static_cast<unsigned char>(der[1]);
  size_t header = 2;
  // Long-form length: for 30 82 05 3A, n is 2, len is 0x053A (1338), the header is 4 bytes, and
  // 1342 bytes are returned.
  if (len & 0x80) {
    int n = static_cast<int>(len & 0x7F);
    len = 0;
    for (int i = 0; i < n; i++) len = (len << 8) | static_cast<unsigned char>(der[2 + i]);
    header += static_cast<size_t>(n);
  }
  return der.substr(0, header + len);
}

}  // namespace testpdfs
