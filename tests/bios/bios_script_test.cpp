#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/bios/bios_script.h"

namespace {

using vexil::features::BiosScript;
using vexil::features::OptionToken;
using vexil::features::ScriptLines;
using vexil::features::WantedChoice;
using vexil::features::WantedChoices;

// A small export in the tool's own shape, with the awkward lines the readers must pass over.
const ScriptLines kExport = {
    "// Script File Name : export",
    "HIICrc32= 1A2B3C4D",
    "",
    "Setup Question\t= VT-d",
    "Help String\t= Enables IO virtualization",
    "Token\t=5A\t// Do NOT change this line",
    "BIOS Default\t=[01]Enabled",
    "Options\t=*[01]Enabled\t// Move \"*\" to the desired Option",
    "         [00]Disabled",
    "",
    "Setup Question\t= C-States",
    "BIOS Default\t=[02]Auto",
    "Options\t=[00]Disabled\t// Move \"*\" to the desired Option",
    "         [01]Enabled",
    "         *[02]Auto",
    "",
    "Setup Question\t= Fan Mode",
    "BIOS Default\t= Silent",
    "Options\t=[00]Silent",
    "         [01]Turbo",
};

TEST(BiosScriptText, DecodeGivesUtf8OrTheReason) {
  const struct {
    const char* Case;
    std::string Bytes;
    std::optional<std::string> Text;  // none: fails
    std::string ErrorPart;
  } cases[] = {
      {"plain", "Setup Question = A\r\n", "Setup Question = A\r\n", ""},
      {"utf-8 mark dropped", "\xEF\xBB\xBFX\xC3\xA9", "X\xC3\xA9", ""},
      {"utf-16 le", std::string("\xFF\xFEX\0\xE9\0", 6), "X\xC3\xA9", ""},
      {"utf-16 be, surrogate pair", std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "\xF0\x9F\x98\x80", ""},
      {"utf-32 le", std::string("\xFF\xFE\0\0X\0\0\0", 8), "X", ""},
      {"utf-16 without mark", std::string("S\0e\0t\0", 6), std::nullopt, "NUL character at byte 1"},
      // Not UTF-8: the system code page.
      {"windows-1252", "Options =*[01]Caf\xE9 \x80\x81", "Options =*[01]Caf\xC3\xA9 \xE2\x82\xAC\xC2\x81", ""},
      {"overlong", "\xC0\xAF", "\xC3\x80\xC2\xAF", ""},
      {"encoded surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC", ""},
      {"cut sequence", "ab\xE2\x80", "ab\xC3\xA2\xE2\x82\xAC", ""},
      {"nul in 1252 text", std::string("\xE9\0", 2), std::nullopt, "NUL character at byte 1"},
      {"invalid utf-8 after a mark", "\xEF\xBB\xBF\xFF", std::nullopt, "not valid UTF-8 text (invalid byte at 3)"},
      {"odd utf-16", std::string("\xFF\xFEX", 3), std::nullopt, "middle of a UTF-16 character"},
      {"lone low surrogate", std::string("\xFF\xFE\x00\xDC", 4), std::nullopt, "unpaired surrogate at byte 2"},
      {"high surrogate at the end", std::string("\xFF\xFE\x00\xD8", 4), std::nullopt, "unpaired surrogate"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto text = BiosScript::DecodeText(c.Bytes, error);
    EXPECT_EQ(text, c.Text) << c.Case;
    if (!c.Text) {
      EXPECT_NE(error.find(c.ErrorPart), std::string::npos) << c.Case << ": " << error;
    }
    // In place, the same text or the same reason.
    std::string inPlace = c.Bytes, inPlaceError;
    ASSERT_EQ(BiosScript::DecodeTextInPlace(inPlace, inPlaceError), c.Text.has_value()) << c.Case;
    if (c.Text) {
      EXPECT_EQ(inPlace, *c.Text) << c.Case;
    }
    EXPECT_EQ(inPlaceError, error) << c.Case;
  }

  // Every byte but NUL reads in the code page and writes back as itself, at every place of
  // a long text (widened where it lies when its string has the room, moving the runs
  // between accented bytes whole).
  std::string bytes;
  for (int b = 1; b < 256; ++b) bytes += static_cast<char>(b);
  bytes += "Help String = R\xE9glage du contr\xF4leur " + std::string(40, 'x') + "\x80\x9F\xFF";
  std::string error;
  bool windows1252 = false;
  const auto text = BiosScript::DecodeText(bytes, error, &windows1252);
  ASSERT_TRUE(text) << error;
  EXPECT_TRUE(windows1252);
  EXPECT_EQ(BiosScript::EncodeWindows1252(*text), bytes);
  std::string inPlace = bytes;
  inPlace.reserve(bytes.size() * 3);  // room enough: widened where it lies
  windows1252 = false;
  ASSERT_TRUE(BiosScript::DecodeTextInPlace(inPlace, error, &windows1252));
  EXPECT_TRUE(windows1252);
  EXPECT_EQ(inPlace, *text);
  // A text of thousands of accented bytes, with the room or without, and one NUL at its end:
  // as many as the widening in place keeps the places of (4096), and one more.
  for (const int accented : {4096, 4097}) {
    std::string dense;
    for (int i = 0; i < accented; ++i) dense += i % 3 ? "\xE9" : "a\x80";
    for (const bool room : {false, true}) {
      std::string widened = dense;
      if (room) widened.reserve(dense.size() * 3);
      ASSERT_TRUE(BiosScript::DecodeTextInPlace(widened, error)) << accented << ", " << room;
      EXPECT_EQ(widened, BiosScript::DecodeText(dense, error)) << accented << ", " << room;
      std::string nul = dense + '\0';
      EXPECT_FALSE(BiosScript::DecodeTextInPlace(nul, error)) << accented << ", " << room;
    }
  }
  EXPECT_EQ(BiosScript::EncodeWindows1252("\xE2\x9C\x93"), std::nullopt);  // a check mark has no byte there
  (void)BiosScript::DecodeText("plain", error, &windows1252);
  EXPECT_FALSE(windows1252);

  // Only valid UTF-8 without a mark and without NUL is taken as it is, wherever in a long
  // text (read many bytes at a time) the fault lies.
  const std::string run(150, 'a');
  for (std::size_t at : {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{100}, std::size_t{149}}) {
    std::string nul = run, high = run, accented = run;
    nul[at] = '\0';
    high[at] = '\xE9';
    accented.replace(at, 1, "\xC3\xA9");
    EXPECT_FALSE(BiosScript::IsPlainUtf8(nul)) << at;
    EXPECT_FALSE(BiosScript::IsPlainUtf8(high)) << at;
    EXPECT_TRUE(BiosScript::IsPlainUtf8(accented)) << at;
  }
  EXPECT_TRUE(BiosScript::IsPlainUtf8(run));
  EXPECT_FALSE(BiosScript::IsPlainUtf8("\xEF\xBB\xBF" + run));
}

TEST(BiosScriptText, TheTwoLineSplittingModes) {
  const struct {
    std::string Text;
    ScriptLines Split;  // CR LF and LF only
    ScriptLines Read;   // CR LF, LF and lone CR; no line after a final line end
  } cases[] = {
      {"", {""}, {}},
      {"a", {"a"}, {"a"}},
      {"a\r\nb\n", {"a", "b", ""}, {"a", "b"}},
      {"a\rb", {"a\rb"}, {"a", "b"}},
      {"a\r\r\nb", {"a\r", "b"}, {"a", "", "b"}},
      {"\n\n", {"", "", ""}, {"", ""}},
      {"a\r", {"a\r"}, {"a"}},
      {"a\r\rb\r\n\r", {"a\r\rb", "\r"}, {"a", "", "b", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BiosScript::SplitLines(c.Text), c.Split) << testing::PrintToString(c.Text);
    EXPECT_EQ(BiosScript::ReadLines(c.Text), c.Read) << testing::PrintToString(c.Text);
    const auto views = BiosScript::ReadLineViews(c.Text);
    EXPECT_EQ(ScriptLines(views.begin(), views.end()), c.Read) << testing::PrintToString(c.Text);
  }
  EXPECT_EQ(BiosScript::EncodeLines({"a", "", "b"}), "a\r\n\r\nb\r\n");
}

TEST(BiosScriptText, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(BiosScript::Trim("\t \xC2\xA0x y\xE3\x80\x80\xE2\x80\xA8"), "x y");
  EXPECT_EQ(BiosScript::TrimStart("\xE2\x80\x8A x "), "x ");
  EXPECT_EQ(BiosScript::TrimEnd(" x\xC2\x85"), " x");
  EXPECT_EQ(BiosScript::Trim("\xC2\xA9"), "\xC2\xA9");  // a copyright sign is no space
  EXPECT_EQ(BiosScript::Trim("\xE2\x80\x8B"), "\xE2\x80\x8B");  // nor a zero-width space
}

TEST(BiosScriptLines, HeaderNamesAndComments) {
  const struct {
    std::string Line;
    std::optional<std::string> Name;
  } names[] = {
      {"Setup Question\t= VT-d ", "VT-d"},
      {"Setup Question = a = b", "a = b"},
      {"Setup Question", std::nullopt},
      {"Setup Question =", std::nullopt},
      {"Setup Question =  \t", std::nullopt},
  };
  for (const auto& c : names) EXPECT_EQ(BiosScript::QuestionName(c.Line), c.Name) << c.Line;

  EXPECT_EQ(BiosScript::StripComment("Options\t=*[01]On\t// Move \"*\""), "Options\t=*[01]On");
  EXPECT_EQ(BiosScript::StripComment("// all comment"), "");
  EXPECT_EQ(BiosScript::StripComment("Token =5A  "), "Token =5A  ");  // no comment: unchanged
  EXPECT_FALSE(BiosScript::IsDefaultLine("bios default =[00]Off"));
  EXPECT_TRUE(BiosScript::IsOptionLine("*[01]On"));
}

TEST(BiosScriptReaders, MapsOfTheExport) {
  const auto active = BiosScript::ParseActiveQuestionNames(kExport);
  EXPECT_EQ(active.size(), 3u);
  EXPECT_TRUE(active.count("vt-D"));
  EXPECT_TRUE(active.count("FAN MODE"));

  const auto selected = BiosScript::ParseTweakOptionsMap(kExport);
  EXPECT_EQ(selected.at("VT-d"), "Options\t=*[01]Enabled\t// Move  to the desired Option");
  EXPECT_EQ(selected.at("c-states"), "*[02]Auto");  // the mark sits on a continuation line
  EXPECT_FALSE(selected.count("Fan Mode"));

  const auto defaults = BiosScript::ParseBiosDefaultMap(kExport);
  EXPECT_EQ(defaults.at("VT-d"), "Enabled");
  EXPECT_EQ(defaults.at("C-States"), "Auto");
  EXPECT_EQ(defaults.at("Fan Mode"), "BIOS Default\t= Silent");  // no bracket: the whole line

  EXPECT_EQ(BiosScript::BiosDefaultIndex(kExport, 3, 10), "01");
  EXPECT_EQ(BiosScript::BiosDefaultIndex(kExport, 16, kExport.size()), std::nullopt);
}

TEST(BiosScriptReaders, OddBlocks) {
  // A nameless header keeps the earlier question pending for the selected map, so its mark
  // is found in the next block; it ends the question for the default map.
  const ScriptLines lines = {
      "Setup Question = A",
      "Setup Question =",
      "BIOS Default =[00]Off",
      "Options =*[00]Off",
      "Setup Question = B",
      "BIOS Default =[]x",
      "BIOS Default =[07]Seven",
      "Help String = Raises clocks (*only on K parts)",
      "//Options =*[00]commented",
      "Options =[00]x // \"*\" only the quoted star",
      "Setup Question = C",
      "Options =*[00]One",
      "         *[01]Two",
  };
  const auto selected = BiosScript::ParseTweakOptionsMap(lines);
  EXPECT_EQ(selected.at("A"), "Options =*[00]Off");
  EXPECT_FALSE(selected.count("B"));
  EXPECT_EQ(selected.at("C"), "Options =*[00]One");  // two marks: the first line

  const auto defaults = BiosScript::ParseBiosDefaultMap(lines);
  EXPECT_FALSE(defaults.count("A"));
  EXPECT_EQ(defaults.at("B"), "x");
  EXPECT_EQ(BiosScript::BiosDefaultIndex(lines, 4, 10), "07");  // "[]" has no index: the next line answers
}

TEST(BiosScriptReaders, TheOnePassReadersFindTheNamesTheLineReadersFind) {
  // The text readers look at a header's first name bytes (as many as the shortest name they
  // want has, up to eight) before its whole line: a name they want must never be passed over,
  // however its header is written.
  const std::string options = "BIOS Default =[00]Off\r\nOptions =*[00]Off\r\n         [01]On\r\n";
  const struct {
    const char* Case;
    std::string Header;
  } cases[] = {
      {"plain", "Setup Question\t= Package Power Limit"},
      {"white space around", " \t Setup Question =   Package Power Limit \t"},
      {"other white space before the name", "Setup Question =\xC2\xA0Package Power Limit"},
      {"letter case", "Setup Question = pACKAGE power limit"},
      {"words run on", "Setup QuestionX = Package Power Limit"},
      {"a lone CR in the line", "Setup Question = Package\rPower Limit"},
      {"eight bytes", "Setup Question = Abcdefgh"},
      {"a short name", "Setup Question = VT-d"},
      {"a short name, white space and letter case", "Setup Question = \t vt-D\t "},
      {"a short name after other white space", "Setup Question =\xC2\xA0VT-d"},
      {"a short name's start", "Setup Question = VT-dX"},
      {"one byte", "Setup Question = X"},
      {"one byte, other letter case", "Setup Question =  x "},
      {"nameless", "Setup Question ="},
  };
  // Names of eight bytes or more, and with a four-byte and a one-byte name: a first look at
  // more bytes than the shortest name has would pass the short names' headers over.
  const vexil::features::QuestionNameSet longNames = {"Package Power Limit", "Package\rPower Limit", "Abcdefgh",
                                                      "Unrelated Long Name"};
  auto fourBytes = longNames, oneByte = longNames;
  fourBytes.insert("VT-d");
  oneByte.insert({"VT-d", "X"});
  const struct {
    int Shortest;
    const vexil::features::QuestionNameSet& Names;
  } sets[] = {{8, longNames}, {4, fourBytes}, {1, oneByte}};
  for (const auto& set : sets) {
    const auto& only = set.Names;
    for (const auto& c : cases) {
      for (const bool last : {false, true}) {  // the header also as the text's very end
        SCOPED_TRACE(testing::Message() << "shortest name " << set.Shortest);
        const std::string text = "// export\r\n\r\nSetup Question = Other Question\r\n" + options + c.Header +
                                 (last ? "" : "\r\n" + options + "Setup Question = After It All\r\n" + options);
        const auto maps = BiosScript::ParseExportMaps(text, &only);
        const auto split = BiosScript::SplitLines(text);
        vexil::features::QuestionNameSet active;
        for (const auto& name : BiosScript::ParseActiveQuestionNames(split))
          if (only.count(name)) active.insert(name);
        EXPECT_EQ(maps.Active, active) << c.Case << (last ? ", last" : "");
        for (const auto& [name, value] : BiosScript::ParseTweakOptionsMap(split))
          if (only.count(name)) {
            EXPECT_EQ(maps.Selected.count(name) ? maps.Selected.at(name) : "", value) << c.Case;
          }
        for (const auto& [name, value] : BiosScript::ParseBiosDefaultMap(split))
          if (only.count(name)) {
            EXPECT_EQ(maps.Defaults.count(name) ? maps.Defaults.at(name) : "", value) << c.Case;
          }

        WantedChoices wanted;
        for (const auto& name : only) wanted.insert_or_assign(name, WantedChoice{"On", std::nullopt, true});
        const auto fromText = BiosScript::BuildImportScript(std::string_view(text), wanted);
        const auto fromLines = BiosScript::BuildImportScript(BiosScript::ReadLines(text), wanted);
        EXPECT_EQ(fromText.Lines, fromLines.Lines) << c.Case << (last ? ", last" : "");
        EXPECT_EQ(fromText.Written.size(), fromLines.Written.size()) << c.Case;
      }
    }
  }
}

TEST(BiosScriptReaders, CandidatesAndTheOptionsTheyName) {
  EXPECT_EQ(BiosScript::CandidateValues(" Enabled | |Auto|"), (std::vector<std::string>{"Enabled", "Auto"}));
  EXPECT_TRUE(BiosScript::CandidateValues("  ").empty());

  const struct {
    std::string Line;
    std::string Recommended;
    bool Matches;
  } cases[] = {
      {"Options =*[01]Enabled // Move \"*\" to the desired Option", "enabled", true},
      {"Options =*[01]Enabled", "0", false},  // a fragment of the index is no option
      {"Options =*[01]Enabled", "Enable", true},  // the start of a name names it, as a save writes it
      {"Options =*[02]Automatic", "Auto", true},
      {"Options =*[02]Auto", "Automatic", false},
      {"Options =*[01]Enabled", "[01]", false},
      {"*[02]Auto", "Enabled|Auto", true},
      {"Options =[01]Enabled *[00]Disabled", "Enabled", false},  // only the selected option counts
      {"Options =[01]Enabled\t// *[01]Enabled in a comment", "Enabled", false},
      {"Options =*[03]Auto Mode", "auto mode", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BiosScript::SelectedOptionMatches(c.Line, BiosScript::CandidateValues(c.Recommended)), c.Matches)
        << c.Line << " / " << c.Recommended;
  }
  EXPECT_EQ(BiosScript::OptionTokens("Options =*[01]A [02]B*[03]C"),
            (std::vector<OptionToken>{{"01", "A", true}, {"02", "B", false}, {"03", "C", true}}));
}

TEST(BiosScriptRewrite, SelectionRewriteCases) {
  const struct {
    const char* Case;
    ScriptLines Lines;
    std::vector<std::string> Candidates;
    bool Found;
    bool Moved;
    ScriptLines After;
  } cases[] = {
      {"candidates before lines", {"Options =[00]Disabled", "*[02]Auto", "[01]Enabled"}, {"]Enabled", "]Auto"}, true,
       true, {"Options =[00]Disabled", "[02]Auto", "*[01]Enabled"}},
      {"ignoring case", {"Options =*[00]Off", "[01]Enabled"}, {"]enabled"}, true, true,
       {"Options =[00]Off", "*[01]Enabled"}},
      {"already selected", {"Options =*[01]Enabled", "[00]Disabled"}, {"]Enabled"}, true, false,
       {"Options =*[01]Enabled", "[00]Disabled"}},
      {"prefix of a longer name", {"Options =*[00]Off", "[02]Automatic"}, {"]Auto"}, true, true,
       {"Options =[00]Off", "*[02]Automatic"}},
      {"by default index", {"Options =*[01]On", "[00]Off"}, {"[00]"}, true, true, {"Options =[01]On", "*[00]Off"}},
      {"options sharing the target line", {"Options =[00]A [01]B", "*[02]C"}, {"]B"}, true, true,
       {"Options =[00]A *[01]B", "[02]C"}},
      {"two marks, one kept", {"Options =*[00]A *[01]B"}, {"]B"}, true, true, {"Options =[00]A *[01]B"}},
      {"a whole name before a longer one", {"Options =*[00]Off", "[01]Automatic", "[02]Auto"}, {"]auto"}, true, true,
       {"Options =[00]Off", "[01]Automatic", "*[02]Auto"}},
      {"the comment is left alone", {"Options =*[00]A\t// Move \"*\" to *[01]x", "[01]B"}, {"[01]"}, true, true,
       {"Options =[00]A\t// Move \"*\" to *[01]x", "*[01]B"}},
      {"a name in a comment is no option", {"Options =*[00]A\t// [01]B"}, {"]B"}, false, false,
       {"Options =*[00]A\t// [01]B"}},
      {"no candidate matches", {"Options =*[00]A", "[01]B"}, {"]Z", "[05]"}, false, false, {"Options =*[00]A", "[01]B"}},
  };
  for (const auto& c : cases) {
    ScriptLines lines = c.Lines;
    std::vector<std::size_t> indexes;
    for (std::size_t i = 0; i < lines.size(); ++i) indexes.push_back(i);
    bool moved = true;
    EXPECT_EQ(BiosScript::WriteSelectedOption(lines, indexes, c.Candidates, moved), c.Found) << c.Case;
    EXPECT_EQ(moved, c.Moved) << c.Case;
    EXPECT_EQ(lines, c.After) << c.Case;
  }
}

TEST(BiosScriptImport, OnlyQuestionsWhoseSelectionChangesAreWritten) {
  WantedChoices wanted;
  wanted["vt-d"] = {"Enabled", std::nullopt, false};    // off: the default index [01] is already selected
  wanted["C-States"] = {"Disabled", std::nullopt, true};  // on: moves from Auto to Disabled
  wanted["Fan Mode"] = {"Turbo", "Silent", false};      // off: no index, the fallback selects Silent
  const auto script = BiosScript::BuildImportScript(kExport, wanted);
  EXPECT_EQ(script.Moved, 2);
  EXPECT_EQ(script.Unchanged, (std::vector<std::string>{"VT-d"}));
  EXPECT_EQ(script.Lines, (ScriptLines{
                              "// Script File Name : export",
                              "HIICrc32= 1A2B3C4D",
                              "",
                              "Setup Question\t= C-States",
                              "BIOS Default\t=[02]Auto",
                              "Options\t=*[00]Disabled",
                              "         [01]Enabled",
                              "         [02]Auto",
                              "",
                              "Setup Question\t= Fan Mode",
                              "BIOS Default\t= Silent",
                              "Options\t=*[00]Silent",
                              "         [01]Turbo",
                          }));
  ASSERT_EQ(script.Written.size(), 2u);
  EXPECT_EQ(script.Written[0].Selected, (std::vector<OptionToken>{{"00", "Disabled", true}}));
}

TEST(BiosScriptImport, LeftOutBlocksAndHelpLines) {
  const ScriptLines lines = {
      "Setup Question = A",
      "Help String = dropped",
      "Options =*[00]Off // comment",
      "//  a comment line",
      "         [01]On",
      "Setup Question = B",
      "Options =*[00]Off",
      "Setup Question = C",
      "Options =*[00]Off",
      "         [01]On",
  };
  WantedChoices wanted;
  wanted["A"] = {"On", std::nullopt, true};
  wanted["B"] = {"On", std::nullopt, true};   // no option matches: left out
  wanted["C"] = {"", std::nullopt, true};     // nothing recommended: left out
  const auto script = BiosScript::BuildImportScript(lines, wanted);
  EXPECT_EQ(script.Lines, (ScriptLines{"Setup Question = A", "Options =[00]Off", "", "         *[01]On"}));

  // Without any header the whole text is script header.
  const ScriptLines headerOnly = {"// nothing", "x = 1"};
  EXPECT_EQ(BiosScript::BuildImportScript(headerOnly, wanted).Lines, headerOnly);
}

TEST(BiosScriptImport, CheckNamesWhatDidNotHold) {
  WantedChoices wanted;
  wanted["C-States"] = {"Disabled", std::nullopt, true};
  wanted["Fan Mode"] = {"Turbo", std::nullopt, true};
  const auto script = BiosScript::BuildImportScript(kExport, wanted);

  // What the firmware would give back: C-States took its value, Fan Mode was ignored, and
  // VT-d changed although nothing asked it to.
  ScriptLines after = kExport;
  after[12] = "Options\t=*[00]Disabled\t// Move \"*\" to the desired Option";
  after[14] = "         [02]Auto";
  const auto held = BiosScript::CheckImport(kExport, script, after);
  EXPECT_EQ(held.NotApplied, (std::vector<std::string>{"Fan Mode"}));
  EXPECT_TRUE(held.Unexpected.empty());

  after[7] = "Options\t=[01]Enabled\t// Move \"*\" to the desired Option";
  after[8] = "         *[00]Disabled";
  after[19] = "         *[01]Turbo";
  const auto check = BiosScript::CheckImport(kExport, script, after);
  EXPECT_TRUE(check.NotApplied.empty());
  EXPECT_EQ(check.Unexpected, (std::vector<std::string>{"VT-d"}));

  // Comments and spacing may differ between two exports without counting as a change.
  ScriptLines respaced = after;
  respaced[7] = "Options =[01]Enabled";
  respaced[9] = "  ";
  EXPECT_TRUE(BiosScript::CheckImport(after, {}, respaced).Holds());
}

TEST(BiosScriptImport, CheckPairsBlocksOfOneNameByTheirOrderWhateverTheirPlaces) {
  // Blocks of one name (in either letter case) pair up by their order among that name, once
  // the exports' questions are not in the same order.
  const std::string a = "Setup Question = Turbo\nOptions =*[00]Off\n         [01]On\n";
  const std::string again = "Setup Question = TURBO\nOptions =[00]Off\n         *[01]On\n";
  const std::string b = "Setup Question = Other\nOptions =*[00]Off\n";
  EXPECT_TRUE(BiosScript::CheckImport(a + b + again, {}, b + a + again).Holds());
  const std::string changed = "Setup Question = TURBO\nOptions =*[00]Off\n         [01]On\n";
  EXPECT_EQ(BiosScript::CheckImport(a + b + again, {}, b + a + changed).Unexpected,
            (std::vector<std::string>{"TURBO"}));
}

}  // namespace
