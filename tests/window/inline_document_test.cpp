#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/crypto.h"
#include "shell/inline_document.h"

namespace {

using vexil::shell::BuildInlineDocument;
using vexil::shell::ContentPolicy;
using vexil::shell::kOnePixelPng;
using Bytes = std::vector<std::uint8_t>;

Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }


// Resources from a table; names absent from it are missing.
std::string Build(const std::map<std::string, Bytes, std::less<>>& files) {
  return BuildInlineDocument([&](std::string_view name) -> std::optional<Bytes> {
    auto it = files.find(name);
    if (it == files.end()) return std::nullopt;
    return it->second;
  });
}

// The policy's element for a document whose style sheet and script are these texts.
std::string Meta(std::string_view css, std::string_view js) {
  return "<meta http-equiv=\"Content-Security-Policy\" content=\"" + ContentPolicy(css, js) + "\">";
}

constexpr std::string_view kHtml =
    "<html><head><link rel=\"stylesheet\" href=\"css/app.css\"></head>"
    "<body><img src=\"images/vexil-icon.png\"><img src=\"images/vexil-logo-8k.png\">"
    "<script src=\"js/app.js\"></script></body></html>";

TEST(InlineDocument, InlinesStyleScriptFontsAndImages) {
  const std::string doc = Build({
      {"ui/index.html", B(kHtml)},
      {"ui/css/app.css", B("@font-face{src:url(../fonts/inter-latin.woff2)}"
                           "@font-face{src:url('../fonts/inter-latin.woff2')}"
                           ".mark{background:url(images/vexil-icon.png)}")},
      {"ui/js/app.js", B("const logo = 'images/vexil-logo-8k.png';")},
      {"ui/fonts/inter-latin.woff2", B("FONT\xff")},
      {"ui/images/vexil-icon-sm.png", B("ICON!")},
      {"ui/images/vexil-logo-sm.png", B("LOGO..")},
  });
  // The three lengths cover both paddings and none.
  const std::string font = "data:font/woff2;base64,Rk9OVP8=";
  const std::string icon = "data:image/png;base64,SUNPTiE=";
  const std::string logo = "data:image/png;base64,TE9HTy4u";
  const std::string css = "@font-face{src:url(" + font + ")}@font-face{src:url('" + font + "')}.mark{background:url(" +
                          icon + ")}";
  const std::string js = "const logo = '" + logo + "';";
  // The hashes are of the texts as inlined, with their images in place.
  EXPECT_EQ(doc, "<html><head>" + Meta(css, js) + "<style>" + css + "</style></head><body><img src=\"" + icon +
                     "\"><img src=\"" + logo + "\"><script>" + js + "</script></body></html>");
}

TEST(InlineDocument, MissingResourcesFallBack) {
  // Every font and image missing, no script: the page still loads with the references left
  // in place, the one-pixel image, and empty inline blocks.
  const std::string doc = Build({
      {"ui/index.html", B(kHtml)},
      {"ui/css/app.css", B("src:url(../fonts/inter-latin.woff2)")},
  });
  const std::string pixel(kOnePixelPng);
  EXPECT_EQ(doc, "<html><head>" + Meta("src:url(../fonts/inter-latin.woff2)", "") +
                     "<style>src:url(../fonts/inter-latin.woff2)</style></head><body><img src=\"" + pixel +
                     "\"><img src=\"" + pixel + "\"><script></script></body></html>");
  EXPECT_EQ(Build({}), "");
}

TEST(InlineDocument, ReplacementsAreExactAndHonourByteOrderMark) {
  const std::string doc = Build({
      {"ui/index.html", B("\xEF\xBB\xBF<LINK rel=\"stylesheet\" href=\"css/app.css\">"
                          "<link rel=\"stylesheet\" href=\"css/app.css\" >images/VEXIL-icon.png")},
      {"ui/css/app.css", B("x")},
  });
  EXPECT_EQ(doc, Meta("x", "") + "<LINK rel=\"stylesheet\" href=\"css/app.css\"><link rel=\"stylesheet\" href=\"css/app.css\" >"
                 "images/VEXIL-icon.png");
}

// Only the document's own style sheet and script run, by their hashes; nothing else is
// loaded but the document's own fonts and images and https images.
TEST(InlineDocument, ThePolicyAllowsOnlyTheDocumentsOwnTexts) {
  EXPECT_EQ(ContentPolicy("", "x"),
            "default-src 'none'; script-src 'sha256-LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSIE='; "
            "style-src 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='; img-src data: https:; font-src data:; "
            "connect-src 'none'; frame-src 'none'; worker-src 'none'; object-src 'none'; media-src 'none'; "
            "manifest-src 'none'; base-uri 'none'; form-action 'none'");

  // The parser reads CR LF and a lone CR as LF: the texts are inlined and hashed in that form.
  const std::string page = "<link rel=\"stylesheet\" href=\"css/app.css\"><script src=\"js/app.js\"></script>";
  const std::map<std::string, Bytes, std::less<>> crlf = {
      {"ui/css/app.css", B("a\r\nb\rc")}, {"ui/js/app.js", B("a\r\nb\rc")}};
  struct Case {
    const char* name;
    std::string html;
    std::string before;  // what comes before the policy
  } cases[] = {
      {"head", "<!DOCTYPE html><html><head>" + page + "</head></html>", "<!DOCTYPE html><html><head>"},
      {"no head, doctype", "<!DOCTYPE html>" + page, "<!DOCTYPE html>"},
      {"no head", page, ""},
  };
  for (const auto& c : cases) {
    auto files = crlf;
    files.emplace("ui/index.html", B(c.html));
    const std::string doc = Build(files);
    EXPECT_EQ(doc.find("'sha256-6n+wi3otxGGf+3x7s42VogR5NfoWXXGxLv04UqLm0Mw='"), doc.find("script-src") + 11) << c.name;
    const std::string meta = Meta("a\nb\nc", "a\nb\nc");
    EXPECT_TRUE(doc.starts_with(c.before + meta)) << c.name << ": " << doc;
    EXPECT_NE(doc.find("<style>a\nb\nc</style>"), std::string::npos) << c.name;
    EXPECT_NE(doc.find("<script>a\nb\nc</script>"), std::string::npos) << c.name;
  }
}

// The build embeds the real ui/ files; the document made from them must equal the one made
// from the folder as it stands, and hold no reference the web view would have to fetch.
TEST(InlineDocument, EmbeddedResourcesMatchTheUiFolder) {
  const std::filesystem::path ui = std::filesystem::path(VEXIL_SOURCE_DIR) / "ui";
  std::map<std::string, Bytes, std::less<>> files;
  for (const auto& r : vexil::shell::EmbeddedResources()) {
    // The script is joined from its parts at build time, beside the generated table.
    const auto path = r.Name == "ui/js/app.js"
                          ? std::filesystem::path(VEXIL_BINARY_DIR) / "generated" / "app.js"
                          : ui / std::filesystem::path(std::string(r.Name)).lexically_relative("ui");
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << r.Name;
    Bytes disk((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(Bytes(r.Bytes.begin(), r.Bytes.end()), disk) << r.Name << " is stale: rebuild";
    files.emplace(std::string(r.Name), std::move(disk));
  }
  if (!files.contains("ui/index.html")) GTEST_SKIP() << "ui/index.html is not there yet";
  const std::string doc = BuildInlineDocument();
  EXPECT_EQ(doc, Build(files));
  EXPECT_EQ(doc.find("<meta http-equiv=\"Content-Security-Policy\""), doc.find("<head>") + 6);
  EXPECT_EQ(doc.find("href=\"css/app.css\""), std::string::npos);
  EXPECT_EQ(doc.find("src=\"js/app.js\""), std::string::npos);
  for (std::string_view font : vexil::shell::kFontFiles) {
    if (files.contains("ui/fonts/" + std::string(font))) {
      EXPECT_EQ(doc.find("../fonts/" + std::string(font)), std::string::npos) << font;
    }
  }
  EXPECT_EQ(doc.find("images/vexil-icon.png"), std::string::npos);
  EXPECT_EQ(doc.find("images/vexil-logo-8k.png"), std::string::npos);

  // Every asset is carried exactly as often as the page refers to it, nothing dropped or
  // doubled; with that, the document's size is what the page costs in memory.
  const auto count = [](std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  };
  const auto text = [&](const char* name) {
    auto it = files.find(name);
    return it == files.end() ? std::string() : std::string(it->second.begin(), it->second.end());
  };
  const auto base64 = [](const Bytes& bytes) {
    return vexil::platform::crypto::Base64Encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  };
  const std::string css = text("ui/css/app.css");
  const std::string pageText = text("ui/index.html") + css + text("ui/js/app.js");
  std::size_t assets = 0;
  for (std::string_view font : vexil::shell::kFontFiles) {
    auto it = files.find("ui/fonts/" + std::string(font));
    if (it == files.end()) continue;
    const std::string data = base64(it->second);
    EXPECT_EQ(count(doc, data), count(css, "../fonts/" + std::string(font))) << font;
    assets += data.size() * count(css, "../fonts/" + std::string(font));
  }
  for (const auto& [image, source] : {std::pair{"images/vexil-icon.png", "ui/images/vexil-icon-sm.png"},
                                      std::pair{"images/vexil-logo-8k.png", "ui/images/vexil-logo-sm.png"}}) {
    auto it = files.find(source);
    if (it == files.end()) continue;
    const std::string data = base64(it->second);
    EXPECT_EQ(count(doc, data), count(pageText, image)) << image;
    assets += data.size() * count(pageText, image);
  }
  EXPECT_GT(doc.size(), assets);
  EXPECT_LT(doc.size(), assets + pageText.size() + 1024) << "more than the page and its assets";
  std::printf("inline document: %zu bytes, of which %zu are fonts and images\n", doc.size(), assets);
}

}  // namespace
