#include "shell/inline_document.h"

#include <algorithm>

#include "platform/crypto.h"

namespace vexil::shell {
namespace {

std::string AsText(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return {};
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return std::string(text);
}

// Standard Base64 with padding, as data URLs and policy hashes take it.
std::string Base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const std::uint32_t v = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += two ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The HTML parser reads every CR LF and lone CR as LF before a script or style sheet sees
// its text, so the hashes are taken of the text in that form, and the text is inlined so.
std::string WithLineFeeds(std::string text) {
  ReplaceAll(text, "\r\n", "\n");
  ReplaceAll(text, "\r", "\n");
  return text;
}

std::string HashSource(std::string_view text) {
  return "'sha256-" + Base64(platform::crypto::Sha256(text)) + "'";
}

std::string PngDataUrl(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return std::string(kOnePixelPng);
  return "data:image/png;base64," + Base64(*bytes);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ReadEmbeddedBytes(std::string_view name) {
  for (const auto& resource : EmbeddedResources()) {
    if (resource.Name == name) return std::vector<std::uint8_t>(resource.Bytes.begin(), resource.Bytes.end());
  }
  return std::nullopt;
}

std::string ReadEmbeddedText(std::string_view name) { return AsText(ReadEmbeddedBytes(name)); }

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    if (out.empty()) out.reserve(text.size() + (to.size() > from.size() ? to.size() - from.size() : 0));
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  if (start == 0) return;  // nothing matched
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

std::string ContentPolicy(std::string_view style, std::string_view script) {
  return "default-src 'none'; script-src " + HashSource(script) + "; style-src " + HashSource(style) +
         "; img-src data: https:; font-src data:; connect-src 'none'; frame-src 'none'; worker-src 'none'; "
         "object-src 'none'; media-src 'none'; manifest-src 'none'; base-uri 'none'; form-action 'none'";
}

std::string BuildInlineDocument(const ResourceReader& read) {
  std::string html = AsText(read("ui/index.html"));
  std::string css = WithLineFeeds(AsText(read("ui/css/app.css")));
  std::string js = WithLineFeeds(AsText(read("ui/js/app.js")));

  for (std::string_view font : kFontFiles) {
    auto bytes = read("ui/fonts/" + std::string(font));
    if (!bytes) continue;
    ReplaceAll(css, "../fonts/" + std::string(font), "data:font/woff2;base64," + Base64(*bytes));
  }

  // The images go into the style sheet and the script too, before their hashes are taken.
  const std::string icon = PngDataUrl(read("ui/images/vexil-icon-sm.png"));
  const std::string logo = PngDataUrl(read("ui/images/vexil-logo-sm.png"));
  for (std::string* text : {&html, &css, &js}) {
    ReplaceAll(*text, "images/vexil-icon.png", icon);
    ReplaceAll(*text, "images/vexil-logo-8k.png", logo);
  }
  ReplaceAll(html, R"(<link rel="stylesheet" href="css/app.css">)", "<style>" + css + "</style>");
  ReplaceAll(html, R"(<script src="js/app.js"></script>)", "<script>" + js + "</script>");

  // The policy comes first in the head, before anything it governs; a document without a head
  // gets it at its start (after its doctype), where the parser opens the head for it.
  if (html.empty()) return html;
  const std::string meta = R"(<meta http-equiv="Content-Security-Policy" content=")" + ContentPolicy(css, js) + R"(">)";
  std::size_t at = 0;
  if (const auto head = html.find("<head>"); head != std::string::npos) {
    at = head + 6;
  } else if (html.starts_with("<!DOCTYPE") || html.starts_with("<!doctype")) {
    at = html.find('>') + 1;
  }
  html.insert(at, meta);
  return html;
}

std::string BuildInlineDocument() { return BuildInlineDocument(ReadEmbeddedBytes); }

}  // namespace vexil::shell
