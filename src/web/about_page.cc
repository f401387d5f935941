// The small status page people open in a browser.
#include <fmt/format.h>

#include "common/build_config.h"
#include "web/handler.h"

namespace web {
namespace {

// Replaces the five characters that carry meaning in HTML text and quoted attribute values with
// entities, so a value cannot open a tag or leave its attribute. For example, a<b"c becomes
// a&lt;b&#34;c. The reserve is only a lower bound, since each replacement grows the output.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A signing pen over a signature stroke, drawn inline so the page needs
// nothing from outside.
constexpr const char* kLogo = R"(<svg class="logo" viewBox="0 0 64 64" width="64" height="64" role="img" aria-label="Tindral Zirivov">
  <rect width="64" height="64" rx="14" fill="#1f4e8c"/>
  <path d="M14 48c6-8 10 2 16-4s8-6 12-2" fill="none" stroke="#ffffff" stroke-width="3" stroke-linecap="round"/>
  <path d="M40 12l12 12-20 20-14 4 4-14z" fill="#f2c14e" stroke="#ffffff" stroke-width="2" stroke-linejoin="round"/>
  <path d="M22 34l8 8" stroke="#1f4e8c" stroke-width="2"/>
</svg>)";

// A fmt format string read at run time through fmt::runtime. Every literal brace in the CSS is
// doubled so that fmt prints one, and About fills the named fields in braces. A new single brace
// or an unfilled name is not caught at compile time; fmt throws fmt::format_error when the page is
// requested.
constexpr const char* kPage = R"(<!DOCTYPE html>
<html lang="ro">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Despre Tindral Zirivov</title>
<style>
body {{ font-family: "Segoe UI", "Open Sans", sans-serif; background: #eef2f7; color: #1d2733; margin: 0; padding: 40px 16px; }}
.card {{ max-width: 560px; margin: 0 auto; background: #fff; border-radius: 12px; box-shadow: 0 2px 12px rgba(0,0,0,.08); padding: 28px 32px; }}
.head {{ display: flex; align-items: center; gap: 16px; }}
h1 {{ font-size: 24px; margin: 0; }}
p {{ line-height: 1.5; }}
table {{ border-collapse: collapse; width: 100%; margin: 16px 0; }}
th, td {{ text-align: left; padding: 6px 8px; border-bottom: 1px solid #e3e8ef; vertical-align: top; }}
th {{ width: 40%; color: #5a6878; font-weight: 600; }}
a.button {{ display: inline-block; background: #1f4e8c; color: #fff; text-decoration: none; padding: 8px 18px; border-radius: 6px; }}
footer {{ margin-top: 20px; font-size: 12px; color: #7a8796; }}
</style>
</head>
<body>
<div class="card">
<div class="head">{logo}<h1>Tindral Zirivov</h1></div>
<p>Agentul local de semnare al platformei Tindral: semnează documente PDF în format PAdES cu certificatul calificat de pe tokenul USB, direct din browser.</p>
<p>Rulează doar pe acest calculator și comunică doar cu browserul. PIN-ul nu părăsește calculatorul, iar cheia privată nu părăsește tokenul.</p>
<table>
<tr><th>Versiune</th><td>{version}</td></tr>
<tr><th>Adresă</th><td>{address}</td></tr>
<tr><th>Token</th><td>{token}</td></tr>
<tr><th>Dispozitive suportate</th><td>certSIGN, DigiSign, Trans Sped, CertDigital, Alfasign (SafeNet eToken, Gemalto/Thales IDPrime, Feitian ePass2003, Bit4id, Athena)</td></tr>
</table>
<a class="button" href="{portal}">Deschide Tindral</a>
<footer>{publisher}</footer>
</div>
</body>
</html>
)";

}  // namespace

void ChipkeyHandler::About(const httplib::Request& req, httplib::Response& res) {
  const TokenState token = TokenStatus();
  std::string tokenText = token.label;
  // The token row has three cases. Nothing connected gives a fixed text even if a label was kept.
  // A connected token with an empty label gives a generic connected text. Otherwise the label
  // itself is shown.
  if (!token.connected) {
    tokenText = "niciun token conectat";
  } else if (tokenText.empty()) {
    tokenText = "conectat";
  }
  // Each value except the logo is escaped; the logo is markup that must stay as written. The
  // address is the client's own Host header and the portal goes inside an href attribute, so both
  // rely on quotes and angle brackets being escaped.
  std::string page = fmt::format(
      fmt::runtime(kPage), fmt::arg("logo", kLogo), fmt::arg("version", EscapeHTML(common::build::kVersion)),
      fmt::arg("address", EscapeHTML(req.get_header_value("Host"))), fmt::arg("token", EscapeHTML(tokenText)),
      fmt::arg("portal", EscapeHTML(common::build::kPortalURL)), fmt::arg("publisher", EscapeHTML(common::build::kPublisher)));
  res.status = 200;
  res.set_content(page, "text/html; charset=utf-8");
}

}  // namespace web
