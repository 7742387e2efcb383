#include "shell/inline_document.h"

#include <algorithm>


namespace vexil::shell {
namespace {

std::string AsText(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return {};
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return std::string(text);
}

// Standard Base64 with padding, as data URLs take it.
std::string Base64(const std::vector<std::uint8_t>& bytes) {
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

std::string BuildInlineDocument(const ResourceReader& read) {
  std::string html = AsText(read("ui/index.html"));
  std::string css = AsText(read("ui/css/app.css"));
  std::string js = AsText(read("ui/js/app.js"));

  for (std::string_view font : kFontFiles) {
    auto bytes = read("ui/fonts/" + std::string(font));
    if (!bytes) continue;
    ReplaceAll(css, "../fonts/" + std::string(font), "data:font/woff2;base64," + Base64(*bytes));
  }

  ReplaceAll(html, R"(<link rel="stylesheet" href="css/app.css">)", "<style>" + css + "</style>");
  ReplaceAll(html, R"(<script src="js/app.js"></script>)", "<script>" + js + "</script>");

  ReplaceAll(html, "images/vexil-icon.png", PngDataUrl(read("ui/images/vexil-icon-sm.png")));
  ReplaceAll(html, "images/vexil-logo-8k.png", PngDataUrl(read("ui/images/vexil-logo-sm.png")));
  return html;
}

std::string BuildInlineDocument() { return BuildInlineDocument(ReadEmbeddedBytes); }

}  // namespace vexil::shell
