// The compiled-graph container: writing, reading, and the checks that Open
// applies before a network is parsed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "GrevlinGraph.h"
#include "TavxCV.h"
#include "fixtures/GraphContainer.h"
#include "fixtures/NetworkFile.h"
#include "fixtures/TavxSession.h"

using fixtures::GraphContainer;
using grevlin::GraphStatus;

namespace {

// The ONNX body of the identity network on a 1 x 2 x 3 input ("identity1", 6 values).
std::vector<uint8_t> identityBody()
{
    // The body is found by reading a whole identity graph with readGraph, so it is exactly the
    // bytes the reader locates after the header.
    grevlin::GraphView view;
    // Static, so the fixture graph is built once and stays alive while the view's body pointer
    // points into it.
    static const std::vector<uint8_t> graph = fixtures::identityGraph(1, 2, 3);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    EXPECT_EQ(grevlin::readGraph(graph.data(), graph.size(), &view), GraphStatus::Ok);
    return std::vector<uint8_t>(view.body, view.body + view.bodySize);
}

// A container that opens: a 1 x 2 x 3 input and one output of 1 * 2 * 3 = 6 elements named as the
// identity network names it. Each case below changes one field of a fresh copy.
GraphContainer validContainer()
{
    GraphContainer c;
    c.channels = 1;
    c.height = 2;
    c.width = 3;
    c.outputs = {{6, "identity1"}};
    c.body = identityBody();
    return c;
}

// Opens the bytes in a fresh block and returns the open code. On the way it checks that a success
// is followed by a Close and that a failure leaves the handle with no instance and no outputs. A
// recordedSize of 0 keeps the block's own recorded size.
int openResult(const std::vector<uint8_t>& bytes, uint32_t recordedSize = 0)
{
    // An empty vector becomes one zero byte, as a block of zero bytes cannot be allocated (the
    // memory tests show size 0 refused).
    fixtures::GraphBlock block(bytes.empty() ? std::vector<uint8_t>(1, 0) : bytes);
    // The recorded size may be set either below or above the allocation; the tests below try one
    // byte short and far beyond.
    if (recordedSize) block.rec.buffer_size = recordedSize;
    grevlin_handle_t handle;
    // With the handle filled with 0xCD, a failed Open that left it untouched fails the null and
    // zero checks below instead of passing on zeroed memory.
    std::memset(&handle, 0xCD, sizeof handle);
    const int rc = TavxCV_GrevlinOpen(&block.rec, &handle);
    if (rc == TAVXCV_OK) {
        // Each opened instance is closed, so repeated calls do not accumulate instances.
        EXPECT_EQ(TavxCV_GrevlinClose(&handle), TAVXCV_OK);
    } else {
        EXPECT_EQ(handle.instance, nullptr);
        EXPECT_EQ(handle.output_count, 0u);
    }
    return rc;
}

}  // namespace

TEST(GrevlinGraph, WriteThenReadGivesTheSameGraph)
{
    grevlin::GraphInfo info;
    info.channels = 3;
    info.height = 96;
    info.width = 64;
    // Names of 1 and 255 characters; 255 is the longest the writer takes, as the 256-character
    // spoiler below is refused.
    info.outputs = {{"a", 1}, {std::string(255, 'n'), 205}};
    const std::vector<uint8_t> body = {1, 2, 3, 4, 5};
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(grevlin::writeGraph(info, body.data(), body.size(), &bytes));
    // readGraph is given the padded length and must still return the body without these extra
    // bytes.
    bytes.resize(bytes.size() + 11, 0);  // cipher padding

    grevlin::GraphView view;
    ASSERT_EQ(grevlin::readGraph(bytes.data(), bytes.size(), &view), GraphStatus::Ok);
    EXPECT_EQ(view.info.channels, 3u);
    EXPECT_EQ(view.info.height, 96u);
    EXPECT_EQ(view.info.width, 64u);
    ASSERT_EQ(view.info.outputs.size(), 2u);
    EXPECT_EQ(view.info.outputs[1].name, std::string(255, 'n'));
    EXPECT_EQ(view.info.outputs[1].elements, 205u);
    // The body comes back byte for byte, its size taken from the header and not from the padded
    // buffer.
    EXPECT_EQ(std::vector<uint8_t>(view.body, view.body + view.bodySize), body);

    // The writer refuses what the reader would refuse.
    const std::vector<std::function<void(grevlin::GraphInfo&)>> spoilers = {
        [](grevlin::GraphInfo& i) { i.channels = 0; },
        [](grevlin::GraphInfo& i) { i.width = 70000; },
        [](grevlin::GraphInfo& i) { i.channels = 4096, i.height = 4096, i.width = 8; },
        [](grevlin::GraphInfo& i) { i.outputs.clear(); },
        [](grevlin::GraphInfo& i) { i.outputs.resize(GREVLIN_MAX_OUTPUTS + 1, {"x", 1}); },
        [](grevlin::GraphInfo& i) { i.outputs[0].name = ""; },
        [](grevlin::GraphInfo& i) { i.outputs[0].name = std::string(256, 'n'); },
        [](grevlin::GraphInfo& i) { i.outputs[0].name = std::string("a\0b", 3); },
        [](grevlin::GraphInfo& i) { i.outputs[0].elements = 0; },
    };
    // Each spoiler breaks one field of a copy of the valid info: zero channels, a width of 70000,
    // an input of 4096 * 4096 * 8 = 134217728 elements, no outputs, one output more than
    // GREVLIN_MAX_OUTPUTS, an output name that is empty, 256 characters long or holding a NUL
    // byte, or zero elements.
    for (size_t k = 0; k < spoilers.size(); ++k) {
        grevlin::GraphInfo bad = info;
        spoilers[k](bad);
        // The output starts as {42}, so the check below shows that a refused write neither clears
        // it nor appends to it.
        std::vector<uint8_t> out = {42};
        EXPECT_FALSE(grevlin::writeGraph(bad, body.data(), body.size(), &out)) << "case " << k;
        EXPECT_EQ(out, std::vector<uint8_t>{42});
    }
    // A zero-length body is refused even with valid info.
    EXPECT_FALSE(grevlin::writeGraph(info, body.data(), 0, &bytes));
}

TEST(GrevlinGraph, OpenChecksEveryFieldAgainstTheBlock)
{
    // Each case carries two expected codes. readGraph checks only the container, while Open also
    // parses the body as a network and compares it with the header.
    struct Case {
        const char* what;
        std::function<std::vector<uint8_t>()> make;
        GraphStatus status;  // of readGraph on the bytes
        int open;            // of TavxCV_GrevlinOpen on a block recording their size
    };
    // Wraps an edit into a maker that starts from a fresh valid container each time, so no case
    // sees another's changes.
    auto with = [](std::function<void(GraphContainer&)> f) {
        return [f]() {
            GraphContainer c = validContainer();
            f(c);
            return c.bytes();
        };
    };
    // readGraph gives Ok but Open fails where the container is sound but the body is no ONNX model
    // or disagrees with the header's names, element counts or input shape. The 0xFFFFFFF0 body
    // length is so close to 2^32 that a 32-bit sum with any offset of 16 or more wraps, yet it
    // must still read as Truncated.
    const std::vector<Case> cases = {
        {"valid", with([](GraphContainer&) {}), GraphStatus::Ok, TAVXCV_OK},
        {"trailing cipher padding", [] { auto b = validContainer().bytes(); b.resize(b.size() + 15, 0); return b; },
         GraphStatus::Ok, TAVXCV_OK},
        {"bad magic (wrong key)", with([](GraphContainer& c) { c.magic = 0x9A3F11C2u; }), GraphStatus::BadMagic,
         TAVXCV_E_GRAPH},
        {"other version", with([](GraphContainer& c) { c.version = 2; }), GraphStatus::BadVersion, TAVXCV_E_GRAPH},
        {"only the magic", [] { auto b = validContainer().bytes(); b.resize(4); return b; }, GraphStatus::Truncated,
         TAVXCV_E_GRAPH},
        {"header cut inside an output record", [] { auto b = validContainer().bytes(); b.resize(33); return b; },
         GraphStatus::Truncated, TAVXCV_E_GRAPH},
        {"name beyond the data", [] { auto b = validContainer().bytes(); b.resize(40); return b; },
         GraphStatus::Truncated, TAVXCV_E_GRAPH},
        {"body cut short", [] { auto b = validContainer().bytes(); b.pop_back(); return b; }, GraphStatus::Truncated,
         TAVXCV_E_GRAPH},
        {"body length beyond the block",
         with([](GraphContainer& c) { c.overrideBodyLength = true, c.bodyLength = 1u << 20; }), GraphStatus::Truncated,
         TAVXCV_E_GRAPH},
        {"body length near 2^32",
         with([](GraphContainer& c) { c.overrideBodyLength = true, c.bodyLength = 0xFFFFFFF0u; }),
         GraphStatus::Truncated, TAVXCV_E_GRAPH},
        {"body length zero", with([](GraphContainer& c) { c.overrideBodyLength = true, c.bodyLength = 0; }),
         GraphStatus::BadField, TAVXCV_E_GRAPH},
        {"no outputs", with([](GraphContainer& c) { c.outputs.clear(); }), GraphStatus::BadField, TAVXCV_E_GRAPH},
        {"output count beyond the handle",
         with([](GraphContainer& c) { c.overrideOutputCount = true, c.outputCount = GREVLIN_MAX_OUTPUTS + 1; }),
         GraphStatus::BadField, TAVXCV_E_GRAPH},
        {"output count larger than its records",
         with([](GraphContainer& c) { c.overrideOutputCount = true, c.outputCount = 3; }), GraphStatus::BadField,
         TAVXCV_E_GRAPH},  // the body's bytes are read as records and fail their checks
        {"empty output name", with([](GraphContainer& c) { c.outputs[0].name = ""; }), GraphStatus::BadField,
         TAVXCV_E_GRAPH},
        {"zero output elements", with([](GraphContainer& c) { c.outputs[0].elements = 0; }), GraphStatus::BadField,
         TAVXCV_E_GRAPH},
        {"zero channels", with([](GraphContainer& c) { c.channels = 0; }), GraphStatus::BadField, TAVXCV_E_GRAPH},
        {"input beyond the element limit", with([](GraphContainer& c) { c.channels = 4096, c.height = c.width = 4096; }),
         GraphStatus::BadField, TAVXCV_E_GRAPH},
        {"body not an ONNX model", with([](GraphContainer& c) { c.body.assign(64, 0xEE); }), GraphStatus::Ok,
         TAVXCV_E_GRAPH},
        {"output name not in the network", with([](GraphContainer& c) { c.outputs[0].name = "missing"; }),
         GraphStatus::Ok, TAVXCV_E_GRAPH},
        {"output element count unlike the network's", with([](GraphContainer& c) { c.outputs[0].elements = 7; }),
         GraphStatus::Ok, TAVXCV_E_GRAPH},
        {"input shape unlike the network's", with([](GraphContainer& c) { c.width = 4; }), GraphStatus::Ok,
         TAVXCV_E_GRAPH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = c.make();
        grevlin::GraphView view;
        EXPECT_EQ(grevlin::readGraph(bytes.data(), bytes.size(), &view), c.status);
        // The recorded size is the byte count exactly, so in the padded case the padding also lies
        // within the recorded size.
        EXPECT_EQ(openResult(bytes, uint32_t(bytes.size())), c.open);
    }
}

TEST(GrevlinGraph, OpenReadsOnlyWithinTheRecordedSizeAndTheAllocation)
{
    const std::vector<uint8_t> bytes = validContainer().bytes();
    // A recordedSize of 0 leaves the block's size as the fixture records it.
    ASSERT_EQ(openResult(bytes), TAVXCV_OK);
    EXPECT_EQ(openResult(bytes, uint32_t(bytes.size())), TAVXCV_OK);
    // One byte short of the recorded size cuts the body, so Open reads no further than the
    // recorded size even though the allocation holds more.
    EXPECT_EQ(openResult(bytes, uint32_t(bytes.size() - 1)), TAVXCV_E_GRAPH);
    // A recorded size beyond the allocation is cut to the allocation.
    EXPECT_EQ(openResult(bytes, 0x7FFFFFFFu), TAVXCV_OK);

    // The graph is read through the CPU view, as the engine's loader fills it.
    fixtures::Block block(4096);
    // Copied into the CPU view with no clean. The block is larger than the graph, so the zero
    // bytes after the graph count as trailing padding.
    std::memcpy(block.cpu(), bytes.data(), bytes.size());
    grevlin_handle_t handle{};
    ASSERT_EQ(TavxCV_GrevlinOpen(&block.rec, &handle), TAVXCV_OK);
    EXPECT_EQ(TavxCV_GrevlinClose(&handle), TAVXCV_OK);

    // Blocks the runtime does not know, and null arguments.
    grevlin_memblk_t unknown = block.rec;
    // Moving the device address 100 pages on names no live block, so Open refuses it before
    // reading anything.
    unknown.device_addr += 4096 * 100;
    EXPECT_EQ(TavxCV_GrevlinOpen(&unknown, &handle), TAVXCV_E_BLOCK);
    std::vector<uint8_t> host(bytes);
    // A record whose host pointer is not the block's CPU view is refused even though its device
    // address is live.
    grevlin_memblk_t hostOnly{host.data(), block.rec.device_addr, 1, uint32_t(host.size())};
    EXPECT_EQ(TavxCV_GrevlinOpen(&hostOnly, &handle), TAVXCV_E_BLOCK);
    // A null block or a null handle gives E_PARAM rather than E_BLOCK.
    EXPECT_EQ(TavxCV_GrevlinOpen(nullptr, &handle), TAVXCV_E_PARAM);
    EXPECT_EQ(TavxCV_GrevlinOpen(&block.rec, nullptr), TAVXCV_E_PARAM);
}
