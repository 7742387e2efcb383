/*
 * These tests pin how a catalog of tweaks is read from JSON, cleaned of unreadable entries,
 * written back, compared and then queried. Text goes through the shared JSON context into the
 * model types. For a catalog that may hold bad entries, it is first parsed to a node,
 * DropUnreadableTweaks edits that node in place, and the typed read follows. The later tests build
 * definitions in code and check category order, row kinds and action lists without any JSON.
 * Several expectations depend on positions in catalog.json, so reordering that fixture breaks
 * them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <typeinfo>

#include "json/json_reader.h"
#include "json/vexil_json_context.h"
#include "tweaks/tweak_model.h"

namespace vexil::tweaks {
namespace {

const json::VexilJsonContext& Json() { return json::VexilJsonContext::Default(); }

// Binary mode keeps the bytes as they are on disk. A file that does not open gives an empty
// string, not an error here.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(VEXIL_TEST_DATA_DIR) + "/tweaks/fixtures/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The set keeps one name for each concrete class, so its size counts distinct kinds, not entries:
// two commands in a list count once.
template <class T>
std::set<std::string> KindsOf(const std::vector<std::shared_ptr<const T>>& list) {
  std::set<std::string> out;
  // typeid of the dereferenced pointer gives the dynamic type, because the element bases are
  // polymorphic. A null entry would throw std::bad_typeid.
  for (const auto& e : list) out.insert(typeid(*e).name());
  return out;
}

TEST(TweakCatalogJson, TheFixtureCatalogReadsEveryKindAndWritesBackUnchanged) {
  const std::string text = Fixture("catalog.json");
  const auto catalog = Json().Deserialize<TweaksResponse>(text);
  ASSERT_EQ(catalog.Tweaks.size(), 3u);

  const auto& t = catalog.Tweaks[0];
  // Both lists are optional and are dereferenced just below, so the test has to stop here if
  // either is absent.
  ASSERT_TRUE(t.EnableActions && t.StateChecks);
  EXPECT_EQ(KindsOf(*t.EnableActions).size(), 10u);
  EXPECT_EQ(KindsOf(*t.StateChecks).size(), 6u);

  // A pointer cast gives null for another kind, which the next assertion turns into a clear
  // failure. The reference casts used elsewhere throw std::bad_cast instead.
  const auto* command = dynamic_cast<const CommandAction*>((*t.EnableActions)[3].get());
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->Arguments, "/Change /TN \"{downloadPath}\" /Disable");
  EXPECT_FALSE(command->WaitForExit);
  EXPECT_TRUE(command->ShowWindow);
  const auto* service = dynamic_cast<const ServiceSetAction*>((*t.EnableActions)[5].get());
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->StartupType, 4);
  const auto* forEach = dynamic_cast<const ForEachSubKeyAction*>((*t.EnableActions)[7].get());
  ASSERT_NE(forEach, nullptr);
  ASSERT_TRUE(forEach->Actions);
  ASSERT_EQ(forEach->Actions->size(), 1u);
  EXPECT_EQ(dynamic_cast<const RegistryWriteAction&>(*(*forEach->Actions)[0]).Name, "*EEE");
  const auto* exists = dynamic_cast<const RegistryKeyExistsCheck*>((*t.StateChecks)[1].get());
  ASSERT_NE(exists, nullptr);
  EXPECT_FALSE(exists->ShouldExist);

  EXPECT_EQ(catalog.Tweaks[1].Choices->Options[1].Label, "Short, variable, 3:1");
  EXPECT_EQ(catalog.Tweaks[2].Services->at(0).OriginalStartupType, 3);
  EXPECT_EQ(catalog.BiosTweakCatalog->at(0).Items[0].Settings[0].FallbackDefault, "Auto");

  // Every member is written back in the same order with the same value.
  EXPECT_EQ(Json().Node(catalog), json::ParseJson(text));
  const std::string written = Json().Serialize(catalog);
  // Text is compared with text that was itself written by the serializer, so the fixture's own
  // spacing plays no part. Reading and writing once more must change nothing.
  EXPECT_EQ(Json().Serialize(Json().Deserialize<TweaksResponse>(written)), written);
  // The nested for-each lists are separate lists once read again, so the records differ.
  EXPECT_FALSE(Json().Deserialize<TweaksResponse>(written) == catalog);
  // This tweak equals its second reading, so the inequality above does not come from comparing
  // tweaks in general.
  EXPECT_TRUE(catalog.Tweaks[1] == Json().Deserialize<TweaksResponse>(written).Tweaks[1]);
}

TEST(TweakCatalogJson, AbsentMembersTakeTheirDefaultsAndStayAbsentWhenWritten) {
  const auto set = Json().Deserialize<TweakActionSet>(R"({"enableActions":[
      {"type":"command","fileName":"a.exe"},
      {"type":"deleteDirectory","path":"%TEMP%"},
      {"type":"download","fileName":"f.zip"},
      {"type":"registryWrite","hive":"HKLM"}]})");
  ASSERT_TRUE(set.EnableActions);
  EXPECT_FALSE(set.DisableActions);
  const auto& a = *set.EnableActions;
  const auto& command = dynamic_cast<const CommandAction&>(*a[0]);
  // An absent optional stays nullopt and is left out when written, while the plain bools below
  // take a default, and that default is written out.
  EXPECT_EQ(command.Arguments, std::nullopt);
  EXPECT_TRUE(command.WaitForExit);
  EXPECT_FALSE(command.ShowWindow);
  EXPECT_TRUE(dynamic_cast<const DeleteDirectoryAction&>(*a[1]).Recursive);

  EXPECT_EQ(Json().Serialize(set),
            R"({"enableActions":[{"type":"command","fileName":"a.exe","waitForExit":true,"showWindow":false},)"
            R"({"type":"deleteDirectory","path":"%TEMP%","recursive":true},)"
            R"({"type":"download","fileName":"f.zip","launchAfterDownload":false},)"
            R"({"type":"registryWrite","hive":"HKLM"}]})");

  const auto check = Json().Deserialize<std::shared_ptr<const StateCheck>>(R"({"type":"registryKeyExists"})");
  EXPECT_TRUE(dynamic_cast<const RegistryKeyExistsCheck&>(*check).ShouldExist);

  // Member names match without regard to case, so "ID" and "NAME" fill the fields and come back as
  // "id" and "name". The unknown member is skipped and not kept.
  const auto tweak = Json().Deserialize<TweakDefinition>(R"({"ID":"x","NAME":"y","unknown":[1,2]})");
  EXPECT_EQ(tweak.Id, "x");
  EXPECT_EQ(tweak.Name, "y");
  // The absent category compares equal to an empty text, yet the output below has no "category":
  // absent and empty are told apart when writing.
  EXPECT_EQ(tweak.Category, "");
  EXPECT_FALSE(tweak.IsToggle || tweak.HasEnable || tweak.EnableActions || tweak.Choices);
  // Left out by the server, left out when written back.
  EXPECT_EQ(Json().Serialize(tweak),
            R"({"id":"x","name":"y","isToggle":false,"hasEnable":false,"hasDisable":false,"displayOrder":0})");
  // A null inside the preview list is an element and is kept, unlike an absent member.
  EXPECT_EQ(Json().Serialize(Json().Deserialize<TweaksResponse>(R"({"tweaks":[{"id":"x","preview":["a",null]}]})")),
            R"({"tweaks":[{"id":"x","isToggle":false,"preview":["a",null],"hasEnable":false,"hasDisable":false,)"
            R"("displayOrder":0}]})");
  // An absent tweaks list is not written as an empty one.
  EXPECT_EQ(Json().Serialize(Json().Deserialize<TweaksResponse>("{}")), "{}");
}

// An action set is one tweak's lists: a bad action fails all of it. In the catalog the same
// action leaves out only its tweak, so a newer server's kind cannot lock every login out.
TEST(TweakCatalogJson, AMisplacedOrUnknownDiscriminatorFailsItsSetAndLeavesItsTweakOut) {
  // Each pair is a label for failure messages and one action that must not read. Unlike member
  // names, the kind is matched with its case, and "type" must be the first member.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"capital letter in the kind", R"({"type":"Command","fileName":"a"})"},
      {"type not first", R"({"fileName":"a","type":"command"})"},
      {"no type", R"({"fileName":"a"})"},
      {"unknown kind", R"({"type":"reboot"})"},
      {"type of the other family", R"({"type":"registryValue"})"},
      {"type not a text", R"({"type":4})"},
      {"nested in a for-each", R"({"type":"forEachSubKey","actions":[{"type":"Command"}]})"},
  };
  for (const auto& [what, action] : cases) {
    // The readable action in the other list shows that one bad action fails the whole set, not
    // just its own list.
    const std::string set = R"({"disableActions":[{"type":"command","fileName":"ok"}],"enableActions":[)" + action + "]}";
    EXPECT_THROW((void)Json().Deserialize<TweakActionSet>(set), json::JsonError) << what;
    // The same text through the helper gives an empty result where the context throws.
    EXPECT_FALSE(json::JsonHelper::Deserialize<TweakActionSet>(set)) << what;
    const std::string catalog =
        R"({"tweaks":[{"id":"a","enableActions":[)" + action + R"(]},{"id":"b","displayOrder":2}],"other":1})";
    auto node = json::ParseJson(catalog);
    const auto dropped = DropUnreadableTweaks(node);
    ASSERT_EQ(dropped.size(), 1u) << what;
    EXPECT_EQ(dropped[0].Index, 0u);
    EXPECT_EQ(dropped[0].Id, "a");
    // The path starts at the tweak, not at the catalog. A substring search is used because the
    // path may go deeper, as in the for-each case.
    EXPECT_NE(dropped[0].Reason.find("$.enableActions[0]"), std::string::npos) << dropped[0].Reason;
    const auto read = Json().FromNode<TweaksResponse>(node);
    ASSERT_EQ(read.Tweaks.size(), 1u) << what;
    EXPECT_EQ(read.Tweaks[0].Id, "b");
    EXPECT_EQ(node["other"], 1);
  }
}

TEST(TweakCatalogJson, OnlyTheDefinitionsThatDoNotReadAreLeftOut) {
  // 3000000000 is above the 32-bit maximum of 2147483647, while -2147483648 is the minimum and
  // reads. 1.0 and 1e2 are whole numbers in value but are refused because of how they are written.
  auto node = json::ParseJson(R"({"tweaks":[
      {"id":"order-too-large","displayOrder":3000000000},
      {"id":"order-fraction","displayOrder":1.0},
      {"id":"order-exponent","displayOrder":1e2},
      {"id":"check","stateChecks":[{"type":"forEachInstance","checks":[{"type":"command"}]}]},
      {"id":7,"isToggle":"yes"},
      "not an object",
      null,
      {"id":"kept","displayOrder":-2147483648},
      {"ID":"kept-too","enableActions":[{"type":"command","fileName":"a"}]}]})");
  const auto dropped = DropUnreadableTweaks(node);
  std::vector<std::pair<std::size_t, std::string>> left;
  for (const auto& d : dropped) left.emplace_back(d.Index, d.Id);
  // Indexes are positions in the list before anything was removed. A numeric id is reported as its
  // text, "7", and an entry that is not an object has an empty id.
  EXPECT_EQ(left, (std::vector<std::pair<std::size_t, std::string>>{
                      {0, "order-too-large"}, {1, "order-fraction"}, {2, "order-exponent"}, {3, "check"}, {4, "7"},
                      {5, ""}}));
  // Of nine entries six are gone, so the former entries 6, 7 and 8 are now 0, 1 and 2.
  const auto read = Json().FromNode<TweaksResponse>(node);
  ASSERT_EQ(read.Tweaks.size(), 3u);  // a null entry keeps the defaults, as it always read
  EXPECT_TRUE(read.Tweaks[0].Id.IsNull());
  EXPECT_EQ(read.Tweaks[1].Id, "kept");
  EXPECT_EQ(read.Tweaks[2].Id, "kept-too");
  EXPECT_EQ(json::DescribeDropped("Tweaks", {dropped[0]}),
            "Tweaks left out: [0] \"order-too-large\" The JSON value could not be read as a 32-bit integer. "
            "Path: $.displayOrder.");

  // Without a tweaks array there is nothing to drop, and the node must stay exactly as parsed.
  for (const char* notALIst : {R"({"tweaks":null})", R"({"tweaks":"x"})", "{}", "[]"}) {
    auto other = json::ParseJson(notALIst);
    EXPECT_TRUE(DropUnreadableTweaks(other).empty()) << notALIst;
    EXPECT_EQ(other, json::ParseJson(notALIst));
  }
}

TEST(TweakCatalogJson, ChecksAndActionsCompareByValueExceptNestedListsByIdentity) {
  const std::string text =
      R"({"type":"forEachInstance","hive":"HKLM","basePath":"B","checks":[{"type":"bcdValue","field":"f"}]})";
  const auto a = Json().Deserialize<std::shared_ptr<const StateCheck>>(text);
  const auto b = Json().Deserialize<std::shared_ptr<const StateCheck>>(text);
  // The two readings have the same content, but each holds its own nested list, and the lists are
  // compared by identity.
  EXPECT_FALSE(a->Equals(*b));
  EXPECT_TRUE(a->Equals(*a));
  // The elements inside those lists are equal by value, so the list's identity alone causes the
  // difference.
  EXPECT_TRUE((*dynamic_cast<const ForEachInstanceCheck&>(*a).Checks)[0]->Equals(
      *(*dynamic_cast<const ForEachInstanceCheck&>(*b).Checks)[0]));

  RegistryDeleteAction del;
  del.Hive = "HKLM";
  RegistryDeleteTreeAction tree;
  tree.Hive = "HKLM";
  // Both have the same hive, but different action types are never equal.
  EXPECT_FALSE(del.Equals(tree));
  auto delCopy = del;
  EXPECT_TRUE(del.Equals(delCopy));
  delCopy.Hive = "hklm";
  EXPECT_FALSE(del.Equals(delCopy));

  const auto catalogText = Fixture("catalog.json");
  EXPECT_EQ(Json().Deserialize<TweaksResponse>(catalogText).Tweaks[1],
            Json().Deserialize<TweaksResponse>(catalogText).Tweaks[1]);
}

TweakDefinition Def(std::string id, std::string category, int order) {
  TweakDefinition t;
  t.Id = std::move(id);
  t.Category = std::move(category);
  t.DisplayOrder = order;
  return t;
}

TEST(TweakCatalog, CategoriesMatchWithoutCaseAndSortStablyByDisplayOrder) {
  const std::vector<TweakDefinition> catalog = {Def("b", "Network", 2), Def("a", "network", 1),
                                                Def("x", "Power", 0), Def("c", "NETWORK", 2),
                                                Def("d", "Network", -1)};
  std::vector<std::string> ids;
  for (const auto* t : ListCategory(catalog, "network")) ids.push_back(t->Id);
  // The orders are -1, 1, 2 and 2. "b" and "c" tie and keep their catalog order, and "x" is left
  // out as another category.
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "a", "b", "c"}));
  // The result points into the caller's catalog, so it is valid only as long as that vector is
  // unchanged. Ids match with their case, unlike categories.
  EXPECT_EQ(FindTweak(catalog, "c"), &catalog[3]);
  EXPECT_EQ(FindTweak(catalog, "C"), nullptr);
}

TEST(TweakCatalog, RowKindsFollowTheFirstRuleThatMatches) {
  ChoiceTweak choice;
  choice.Options.push_back({"1", "One", false});
  struct Case {
    const char* what;
    bool services, choices, emptyOptions, toggle;
    TweakRowKind expected;
  };
  // The first row sets services, a choice and the toggle together, and the second a choice and the
  // toggle, so the expected kinds prove the order of the rules.
  const Case cases[] = {
      {"services win over a choice", true, true, false, true, TweakRowKind::ServiceList},
      {"a choice", false, true, false, true, TweakRowKind::Choice},
      {"a choice without options", false, true, true, false, TweakRowKind::RunButton},
      {"a toggle", false, false, false, true, TweakRowKind::Toggle},
      {"everything else", false, false, false, false, TweakRowKind::RunButton},
  };
  for (const auto& c : cases) {
    TweakDefinition t;
    t.IsToggle = c.toggle;
    if (c.services) t.Services = std::vector<ManagedService>{{"Svc", "d", 2}};
    if (c.choices) {
      t.Choices = choice;
      // This empties the tweak's own copy; the shared choice keeps its option for other rows.
      if (c.emptyOptions) t.Choices->Options.clear();
    }
    EXPECT_EQ(RowKindOf(t), c.expected) << c.what;
  }

  TweakDefinition toggle;
  toggle.IsToggle = true;
  // A list that is present but empty counts as no state, so the toggle keeps its applied
  // direction. One check, added below, flips both answers.
  toggle.StateChecks = StateCheckList{};
  EXPECT_FALSE(HasListedState(toggle));
  EXPECT_TRUE(KeepsAppliedDirection(toggle));
  toggle.StateChecks->push_back(std::make_shared<BcdValueCheck>());
  EXPECT_TRUE(HasListedState(toggle));
  EXPECT_FALSE(KeepsAppliedDirection(toggle));
  toggle.Services = std::vector<ManagedService>{{"Svc", "d", 2}};
  EXPECT_TRUE(HasListedState(toggle)) << "services change the row, not its checks";
  toggle.Services.reset();
  // The check is still in the list, but without the toggle flag it no longer counts as listed
  // state.
  toggle.IsToggle = false;
  EXPECT_FALSE(HasListedState(toggle));
}

TEST(TweakCatalog, ActionListsCountOnlyWhenNonEmpty) {
  TweakDefinition t;
  t.HasEnable = true;
  t.EnableActions = TweakActionList{};
  t.DisableActions = TweakActionList{std::make_shared<KillProcessAction>()};
  // An empty list gives null, the same as an unknown direction.
  EXPECT_EQ(ActionsFor(t, "enable"), nullptr);
  // This follows the HasEnable flag, not the list, which is empty here; "apply" is answered like
  // "enable".
  EXPECT_TRUE(HasServerList(t, "enable"));
  EXPECT_TRUE(HasServerList(t, "apply"));
  // The reverse case: one disable action is present but HasDisable was not set, so the answer is
  // false while ActionsFor still returns the list.
  EXPECT_FALSE(HasServerList(t, "disable"));
  EXPECT_EQ(ActionsFor(t, "disable"), &*t.DisableActions);
  EXPECT_EQ(ActionsFor(t, "anything"), nullptr);
}

}  // namespace
}  // namespace vexil::tweaks
