#include "web/long_term.h"

#include <cstdlib>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "web/handler.h"
#include "web/pdfa_answer.h"
#include "web/sign_pdf.h"
#include "web/respond.h"
#include "web/status_map.h"

namespace web {

std::string TSAURLField(const Form& form) {
  // Like every other field, the default applies only when the field is
  // absent: a page can turn the timestamp off by sending it empty.
  if (form.Has("tsa_url")) return form.Value("tsa_url");
  if (const char* env = std::getenv("CHIPKEY_TSA_URL")) return env;
  return "";
}

common::Result<LevelRequest> ReadLevelFields(const Form& form, const std::string& tsaURL) {
  LevelRequest r;
  r.AllowLower = form.Value("allow_lower") == "true";
  if (!form.Has("level")) return r;
  r.Level = pdfsign::sign::ParseLevel(form.Value("level"));
  if (!r.Level) {
    return common::Fail(common::ErrorKind::InvalidArgument,
                        fmt::format("Unknown signature level {}: use B-B, B-T, B-LT or B-LTA",
                                    common::Quote(form.Value("level"))));
  }
  if (*r.Level >= pdfsign::sign::Level::BT && tsaURL.empty()) {
    return common::Fail(common::ErrorKind::InvalidArgument,
                        fmt::format("Level {} needs a timestamp authority: send tsa_url or set CHIPKEY_TSA_URL",
                                    pdfsign::sign::LevelName(*r.Level)));
  }
  return r;
}

common::Result<LevelOutcome> ReachLevel(std::string_view input, std::string_view update, pdfsign::sign::Level level,
                                        const pdfsign::sign::TSA& tsa, bool newestOnly) {
  LevelOutcome out;
  // The engine reads a document in one piece: the pieces are joined once,
  // and only when there is more than the input, so a large document costs
  // at most one copy here, freed before the answer is sent.
  std::string joined;
  auto join = [&](std::string_view more) {
    if (joined.empty()) {
      joined.reserve(input.size() + update.size() + more.size());
      joined.append(input).append(update);
    }
    joined.append(more);
  };
  if (!update.empty()) join({});
  if (level >= pdfsign::sign::Level::BLT) {
    pdfsign::sign::ExtendData x;
    x.Target = level;
    x.TSA = tsa;
    auto appended = pdfsign::sign::Extend(joined.empty() ? input : std::string_view(joined), std::move(x));
    if (!appended) return common::Fail(appended.error());
    out.Appended = std::move(*appended);
  }
  if (!out.Appended.empty()) join(out.Appended);
  auto report = pdfsign::sign::MeasureLevels(joined.empty() ? input : std::string_view(joined), level);
  if (!report) return common::Fail(report.error());
  if (newestOnly) {
    const auto* newest = report->Newest();
    if (newest != nullptr) {
      out.Reached = newest->Reached;
      out.Missing = newest->Missing;
    }
  } else {
    out.Reached = report->Lowest();
    for (const auto& s : report->Signatures) {
      if (s.DocumentTimestamp) continue;
      out.Missing.insert(out.Missing.end(), s.Missing.begin(), s.Missing.end());
    }
  }
  return out;
}

std::string HeaderSafe(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F || c == '%') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool AnswerLevel(httplib::Response& res, const LevelRequest& request, const LevelOutcome& outcome) {
  const std::string reached(pdfsign::sign::LevelName(outcome.Reached));
  const bool short_ = request.Level && outcome.Reached < *request.Level;
  if (short_ && !request.AllowLower) {
    common::log::Printf("[SignPDF] level {} not reached (got {}): missing {}", pdfsign::sign::LevelName(*request.Level),
                        reached, fmt::join(outcome.Missing, "; "));
    nlohmann::ordered_json body;
    body["error"] = fmt::format("Level {} could not be reached: {}", pdfsign::sign::LevelName(*request.Level),
                                fmt::join(outcome.Missing, "; "));
    body["level"] = reached;
    body["missing"] = outcome.Missing;
    WriteJSON(res, HttpStatus(common::ErrorKind::Unavailable), body);
    return false;
  }
  res.set_header("X-Signature-Level", reached);
  if (short_) res.set_header("X-Signature-Warning", HeaderSafe(fmt::format("{}", fmt::join(outcome.Missing, "; "))));
  return true;
}

void ChipkeyHandler::ExtendPDF(const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& body) {
  // Taken in the way of /api/sign-pdf: a slot for as long as the document
  // is held, the body read once into the buffer the engine reads, the same
  // limit and the same answers to a body over it or cut short.
  std::shared_ptr<void> slot = uploads_->TryTake();
  if (!slot) return RefuseBusy(res);
  Form form = ReadUpload(req, body, maxPDFBytes_, MaxUploadBytes());
  if (!form.complete) res.set_header("Connection", "close");
  if (form.fault == BodyFault::TooLarge) return WriteJSON(res, 413, ErrorBody(PDFTooLargeText(maxPDFBytes_)));
  {
    // No token operation follows, so no signature of a grant is spent;
    // the session only proves the page is the user's.
    std::lock_guard lock(deviceMu_);
    if (!getSession(req)) return WriteJSON(res, 401, ErrorBody(kSessionNotActive));
  }
  if (form.fault == BodyFault::CutShort) return WriteJSON(res, 400, ErrorBody(CutShortText(req, form)));
  auto file = form.files.find("pdf");
  if (file == form.files.end()) return WriteJSON(res, 400, ErrorBody("PDF file is required (form field: pdf)"));
  const std::string fileName = file->second.filename;
  const std::string tsaURL = TSAURLField(form);
  auto level = ReadLevelFields(form, tsaURL);
  if (!level) return WriteJSON(res, HttpStatus(level.error()), ErrorBody(level.error().text()));
  if (!level->Level || *level->Level < pdfsign::sign::Level::BLT) {
    return WriteJSON(res, 400, ErrorBody("Level must be B-LT or B-LTA"));
  }
  common::log::Printf("[ExtendPDF] file name={} level={}", common::Quote(fileName),
                      pdfsign::sign::LevelName(*level->Level));
  // Moved, not copied: the upload is the document the answer begins with.
  auto pdf = std::make_shared<const std::string>(std::move(file->second.content));
  std::optional<pdfsign::sign::PDFAClaim> pdfa;
  {
    auto reader = pdfsign::sign::PdfReader::Open(pdf);
    if (!reader) {
      return WriteJSON(res, HttpStatus(reader.error()), ErrorBody(fmt::format("Invalid PDF file: {}", reader.error())));
    }
    pdfa = pdfsign::sign::DeclaredPDFA(**reader);
  }
  auto outcome = ReachLevel(*pdf, {}, *level->Level,
                            pdfsign::sign::TSA{tsaURL, form.Value("tsa_username"), form.Value("tsa_password")}, false);
  if (!outcome) {
    return WriteJSON(res, HttpStatus(outcome.error()),
                     ErrorBody(fmt::format("Failed to extend PDF: {}", outcome.error())));
  }
  if (!AnswerLevel(res, *level, *outcome)) return;
  if (pdfa && !AnswerPDFA(res, *pdfa, *pdf, outcome->Appended, level->AllowLower)) return;
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=" + common::Quote("extended_" + fileName));
  SendPieces(res, "application/pdf", std::move(pdf), std::make_shared<const std::string>(std::move(outcome->Appended)),
             nullptr, std::move(slot));
}

}  // namespace web
