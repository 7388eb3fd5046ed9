// Compact and pretty text renderings of wire messages, as verification errors show them.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "wire_test_util.h"

namespace pvl::wire::wire_render_test {
namespace {

ComputeNode required_leaf() {
  ComputeNode node;
  node.node_name = "a";
  // The flag is set to true so that the rendering shows a value other than the default inside the
  // nested message.
  node.node = ComputeNodeLeaf{true};
  return node;
}

TEST(WireRender, CompactForms) {
  DataRoom governed;
  // StaticDataRoomPolicy has no fields, so the expected text repeats one name: first the member
  // that is set, then the message it holds.
  governed.governance_protocol.emplace().policy = StaticDataRoomPolicy{};
  ComputeNodeBranch branch;
  // The expected text shows the bare number 7 here and the name Zip for the other branch: a value
  // without a name must still be rendered, not dropped or rejected.
  branch.output_format = 7;
  branch.dependencies = {"x", "y"};
  ComputeNodeBranch zip;
  zip.output_format = ComputeNodeOutputFormat::Zip;
  zip.protocol.emplace().version = 3;
  ConfigurationCommit commit;
  commit.data_room_id = std::string(32, '\x01');
  // A last byte of 0xff proves that bytes are printed as unsigned numbers: the text must end in
  // 255, not in -1.
  commit.data_room_id[31] = '\xff';
  commit.modifications.emplace_back().modification = DeleteModification{"x"};
  UserPermission permission;
  // Covers each kind of escape in one string: the line feed, tab, double quotes and backslash come
  // out escaped, while the single quotes stay as they are.
  permission.email = "line\nfeed \"q\" 'a' \\ \t";
  // The first permission is left unset and must render as None. The second holds a message without
  // fields, so both cases appear in one list.
  permission.permissions.emplace_back();
  permission.permissions.emplace_back().permission = DryRunPermission{};
  AttestationSpecification snp;
  snp.attestation_specification = AttestationSpecificationAmdSnp{};

  // Builds the expected list for the 32 bytes of data_room_id: 31 times "1, " and then the closing
  // 255.
  std::string ids = "[";
  for (int i = 0; i < 31; ++i) ids += "1, ";
  ids += "255]";

  // Each row renders its value while the table is built, so the messages above must be complete by
  // this point. The name column only labels a failing row.
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"empty data room", render_compact(DataRoom{}),
       "DataRoom { id: \"\", name: \"\", description: \"\", governance_protocol: None, "
       "initial_configuration: None }"},
      {"required leaf", render_compact(required_leaf()),
       "ComputeNode { node_name: \"a\", rate_limiting: None, node: Some(Leaf(ComputeNodeLeaf { is_required: "
       "true })) }"},
      {"static policy", render_compact(*governed.governance_protocol),
       "GovernanceProtocol { policy: Some(StaticDataRoomPolicy(StaticDataRoomPolicy)) }"},
      {"unknown output format", render_compact(branch),
       "ComputeNodeBranch { config: [], dependencies: [\"x\", \"y\"], output_format: 7, protocol: None, "
       "attestation_specification_id: \"\" }"},
      {"named output format", render_compact(zip),
       "ComputeNodeBranch { config: [], dependencies: [], output_format: Zip, protocol: "
       "Some(ComputeNodeProtocol "
       "{ version: 3 }), attestation_specification_id: \"\" }"},
      {"commit with bytes and delete", render_compact(commit),
       "ConfigurationCommit { id: \"\", name: \"\", data_room_id: " + ids +
           ", data_room_history_pin: [], modifications: [ConfigurationModification { modification: "
           "Some(Delete(DeleteModification { id: \"x\" })) }] }"},
      {"escapes and permissions", render_compact(permission),
       "UserPermission { email: \"line\\nfeed \\\"q\\\" 'a' \\\\ \\t\", permissions: [Permission { "
       "permission: None "
       "}, Permission { permission: Some(DryRunPermission(DryRunPermission)) }], authentication_method_id: "
       "\"\" }"},
      {"message without fields", render_compact(DryRunPermission{}), "DryRunPermission"},
      {"attestation member", render_compact(snp),
       "AttestationSpecification { attestation_specification: Some(AmdSnp(AttestationSpecificationAmdSnp { "
       "amd_ark_der: [], measurement: [], roughtime_pub_key: [], authorized_chip_ids: [], korvantix_der: [] "
       "})) }"},
      {"pair of room and commits",
       render_compact(std::make_pair(DataRoom{}, std::vector<ConfigurationCommit>{})),
       "(DataRoom { id: \"\", name: \"\", description: \"\", governance_protocol: None, "
       "initial_configuration: "
       "None }, [])"},
      {"list of elements", render_compact(std::vector<DeleteModification>{{"a"}, {"b"}}),
       "[DeleteModification { id: \"a\" }, DeleteModification { id: \"b\" }]"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every form that differs.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

TEST(WireRender, PrettyForms) {
  // Each level of nesting adds four spaces, and Some and the member name take a level of their
  // own. That puts is_required at 16 spaces, and a comma follows every item except the outermost
  // value.
  EXPECT_EQ(render_pretty(required_leaf()),
            "ComputeNode {\n"
            "    node_name: \"a\",\n"
            "    rate_limiting: None,\n"
            "    node: Some(\n"
            "        Leaf(\n"
            "            ComputeNodeLeaf {\n"
            "                is_required: true,\n"
            "            },\n"
            "        ),\n"
            "    ),\n"
            "}");

  ConfigurationCommit commit;
  // A line feed inside a string must stay escaped in the pretty form too, or it would break the
  // layout into a false extra line.
  commit.id = "l\ni";
  // Bytes are laid out one number to a line, while the history pin, which is empty, stays on its
  // line as a bare pair of brackets.
  commit.data_room_id = "\x01\x02";
  commit.modifications.emplace_back().modification = DeleteModification{"x"};
  // A modification with no member set keeps its braces and shows None, unlike a message type
  // without fields, which is printed as its name alone.
  commit.modifications.emplace_back();
  EXPECT_EQ(render_pretty(commit),
            "ConfigurationCommit {\n"
            "    id: \"l\\ni\",\n"
            "    name: \"\",\n"
            "    data_room_id: [\n"
            "        1,\n"
            "        2,\n"
            "    ],\n"
            "    data_room_history_pin: [],\n"
            "    modifications: [\n"
            "        ConfigurationModification {\n"
            "            modification: Some(\n"
            "                Delete(\n"
            "                    DeleteModification {\n"
            "                        id: \"x\",\n"
            "                    },\n"
            "                ),\n"
            "            ),\n"
            "        },\n"
            "        ConfigurationModification {\n"
            "            modification: None,\n"
            "        },\n"
            "    ],\n"
            "}");

  DataRoom room;
  // This policy has no fields, so its name appears twice, on nested lines: once as the member and
  // once as the message without braces.
  room.governance_protocol.emplace().policy = AffectedDataOwnersApprovePolicy{};
  EXPECT_EQ(render_pretty(std::make_pair(room, std::vector<ConfigurationCommit>{})),
            "(\n"
            "    DataRoom {\n"
            "        id: \"\",\n"
            "        name: \"\",\n"
            "        description: \"\",\n"
            "        governance_protocol: Some(\n"
            "            GovernanceProtocol {\n"
            "                policy: Some(\n"
            "                    AffectedDataOwnersApprovePolicy(\n"
            "                        AffectedDataOwnersApprovePolicy,\n"
            "                    ),\n"
            "                ),\n"
            "            },\n"
            "        ),\n"
            "        initial_configuration: None,\n"
            "    },\n"
            "    [],\n"
            ")");

  // 32 bytes become 32 lines of one number each.
  ConfigurationCommit pinned;
  pinned.data_room_id = std::string(32, '\x09');
  const std::string text = render_pretty(pinned);
  std::size_t lines = 0;
  // Elements of a top-level field are indented by eight spaces, so each byte line matches once.
  // Searching on from at + 1 moves past the match just counted, without which the loop would never
  // end.
  for (std::size_t at = text.find("        9,\n"); at != std::string::npos;
       at = text.find("        9,\n", at + 1))
    ++lines;
  EXPECT_EQ(lines, 32u);
}

TEST(WireRender, OtherKindsOfValues) {
  ContainerTask task;
  // Zero is assigned on purpose: a field that was set must show as Some(0), so that it can be told
  // from one that was never set, such as scope, which shows None.
  task.minimum_container_memory_size = 0;
  task.extra_chunk_cache_size_to_available_memory_ratio = 1.0f;
  // Only this stretch of the text is checked, so other fields of the task may change freely. The
  // whole rendering is printed if the stretch is not found.
  EXPECT_NE(render_compact(task).find("minimumContainerMemorySize: Some(0), "
                                      "extraChunkCacheSizeToAvailableMemoryRatio: Some(1.0), scope: None"),
            std::string::npos)
      << render_compact(task);

  // Whole numbers keep a trailing ".0". 0.0001 and 123456 stay in plain notation, while 1e-7 and
  // 1.5e20 use an exponent, written without a plus sign or padding zeros.
  const struct {
    float value;
    const char* text;
  } floats[] = {{0.5f, "0.5"}, {-2.0f, "-2.0"},         {1e-7f, "1e-7"},    {1.5e20f, "1.5e20"},
                {0.0f, "0.0"}, {123456.0f, "123456.0"}, {0.0001f, "0.0001"}};
  for (const auto& f : floats) {
    SyntheticDataConfiguration synthetic;
    synthetic.epsilon = f.value;
    EXPECT_EQ(
        render_compact(synthetic),
        std::string(
            "SyntheticDataConfiguration { columns: [], outputOriginalDataStatistics: false, epsilon: ") +
            f.text + " }");
  }

  ExecuteComputeRequest request;
  // The keys are given as b, a and expected as a, b, so the text does not depend on the order of
  // insertion. Keys print as strings but values as byte lists: "x" becomes [120] and the empty
  // value [].
  request.parameters = {{"b", "x"}, {"a", ""}};
  request.dry_run = true;
  EXPECT_EQ(render_compact(request),
            "ExecuteComputeRequest { data_room_id: [], compute_node_ids: [], dry_run: true, scope_id: [], "
            "parameters: {\"a\": [], \"b\": [120]}, keyed_pairs: {} }");

  OrxResponse failure;
  // The member is picked by its index constant, and the text must show that member's name,
  // Failure, around a plain string.
  failure.orx_response.emplace<OrxResponse::kFailure>("bad");
  EXPECT_EQ(render_compact(failure), "OrxResponse { orx_response: Some(Failure(\"bad\")) }");
  OrxResponse empty;
  // Here the member name, PublishDatasetResponse, differs from the name of the message it holds,
  // EmptyResponse, so a renderer that printed the type name twice would fail.
  empty.orx_response.emplace<OrxResponse::kPublishDataset>();
  EXPECT_EQ(render_compact(empty),
            "OrxResponse { orx_response: Some(PublishDatasetResponse(EmptyResponse)) }");

  ColumnType column;
  // A known enum value prints as its bare name, without quotes, which sets it apart from a string
  // field.
  column.primitive_type = PrimitiveType::STRING;
  EXPECT_EQ(render_compact(column), "ColumnType { primitiveType: STRING, nullable: false }");
  PublishedDataset dataset;
  // A negative timestamp checks that the field is rendered as a signed number.
  dataset.timestamp = -5;
  EXPECT_EQ(render_compact(dataset),
            "PublishedDataset { leaf_id: \"\", user: \"\", timestamp: -5, dataset_hash: [] }");
}

}  // namespace
}  // namespace pvl::wire::wire_render_test
