#pragma once
// The page as one self-contained HTML text: the style sheet and the script inlined, the web
// fonts and the brand images as base64 data URLs, so the web view needs no file or network
// access for the program's own assets. The document carries a content policy that lets only
// its own style sheet and script run (by their hashes) and loads nothing but its own data
// and images from https addresses: the page talks to the host, and markup that slipped in
// must never run or reach out.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::shell {

// One file of ui/ stored in the executable at build time, under its path ("ui/css/app.css").
struct EmbeddedResource {
  std::string_view Name;
  std::span<const std::uint8_t> Bytes;
};

// Every resource embedded at build time (files that did not exist then are absent).
[[nodiscard]] std::span<const EmbeddedResource> EmbeddedResources() noexcept;

// Reads one resource's bytes by name; none when it is missing.
using ResourceReader = std::function<std::optional<std::vector<std::uint8_t>>(std::string_view name)>;

// The six web-font file names, in the order they are inlined.
inline constexpr std::string_view kFontFiles[] = {
    "inter-latin.woff2",
    "inter-latin-ext.woff2",
    "sourceserifpro-400-latin.woff2",
    "sourceserifpro-400-latin-ext.woff2",
    "sourceserifpro-600-latin.woff2",
    "sourceserifpro-600-latin-ext.woff2",
};

// Stands in for an image that is missing.
inline constexpr std::string_view kOnePixelPng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

// The embedded resource's bytes, or none when it is missing.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> ReadEmbeddedBytes(std::string_view name);

// The resource as UTF-8 text (a leading byte-order mark dropped); empty when missing.
[[nodiscard]] std::string ReadEmbeddedText(std::string_view name);

// The content policy of a document whose one style sheet and one script are these texts:
// nothing may be loaded or run but them, fonts and images of the document itself (data:)
// and images from https addresses.
[[nodiscard]] std::string ContentPolicy(std::string_view style, std::string_view script);

// The inline document built from the embedded resources.
[[nodiscard]] std::string BuildInlineDocument();

// The same, from any source of resources (tests give a folder or a table). Missing texts read
// as empty, a missing font leaves its reference as it was, a missing image becomes the
// one-pixel image. Line breaks of the style sheet and the script are made LF, as the parser
// reads them; the policy goes first into the head (or, without one, at the document's start).
[[nodiscard]] std::string BuildInlineDocument(const ResourceReader& read);

// Every occurrence of `from` in `text` replaced by `to`, exactly and case-sensitively.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to);

}  // namespace vexil::shell
