// Cost of the CPU accelerator runtime alone: one Run (fp16 unpacking, the
// OpenCV network, output copies) of an opened graph, without the engine.
#include <benchmark/benchmark.h>
#include <fp16.h>

#include <cstring>
#include <vector>

#include "ModelPack.h"
#include "TavxCV.h"

namespace {

// Drives the CPU runtime directly, without the engine, and times only Run plus the invalidation of
// its output blocks. runGraph copies the graph into a CMA block and opens it. The handle returned
// by Open supplies the state, temp and output sizes, so those blocks can only be allocated
// afterwards. It then allocates a descriptor block and an input block of fp16 pixels, initialises
// the handle with the state and temp blocks, and loops over Run. At the end it closes the handle
// and frees every block. roundUp rounds a size up to a multiple: roundUp(5000, 4096) is 8192 and
// roundUp(4096, 4096) stays 4096.
uint32_t roundUp(uint64_t n, uint32_t to) { return uint32_t((n + to - 1) / to * to); }

void runGraph(benchmark::State& state, const modelpack::GraphBuilder& net)
{
    const grevlin::GraphInfo info = net.info();
    const std::vector<uint8_t> graph = net.container();
    const grevlin_schdr_config_t config{13, 5};
    TavxCV_GrevlinSchdrStart(&config);

    grevlin_memblk_t graphBlock{}, stateBlock{}, tempBlock{}, descBlock{}, inputBlock{};
    grevlin_handle_t handle{};
    grevlin_io_t inputs{}, outputs{};
    bool ok = TavxCV_UtilityCmaMemAlloc(roundUp(graph.size(), 4096), 1, &graphBlock) == TAVXCV_OK;
    if (ok) {
        std::memcpy(graphBlock.pBuffer, graph.data(), graph.size());
        // The && chain means state and temp are allocated only after Open has filled
        // handle.state_size and handle.temp_size.
        ok = TavxCV_GrevlinOpen(&graphBlock, &handle) == TAVXCV_OK &&
             TavxCV_UtilityCmaMemAlloc(roundUp(handle.state_size, 4096), 1, &stateBlock) == TAVXCV_OK &&
             TavxCV_UtilityCmaMemAlloc(roundUp(handle.temp_size, 4096), 1, &tempBlock) == TAVXCV_OK;
    }
    // On failure the count is zero, so the output loop below allocates nothing.
    outputs.count = ok ? handle.output_count : 0;
    for (uint32_t i = 0; ok && i < outputs.count; ++i)
        ok = TavxCV_UtilityCmaMemAlloc(roundUp(handle.output_size[i], 4096), 1, &outputs.blocks[i]) == TAVXCV_OK;
    // Each row holds width fp16 values of 2 bytes, padded to 32 bytes: width 96 gives 192 and
    // width 256 gives 512, both already aligned.
    const uint32_t pitch = roundUp(info.width * 2, 32);
    // For 96 x 96 x 1 the data is 192 * 96 = 18432 bytes, which rounds up to 20480.
    const uint32_t inputSize = roundUp(uint64_t(pitch) * info.channels * info.height, 4096);
    ok = ok && TavxCV_UtilityCmaMemAlloc(4096, 1, &descBlock) == TAVXCV_OK &&
         TavxCV_UtilityCmaMemAlloc(inputSize, 1, &inputBlock) == TAVXCV_OK;
    grevlin_init_t init{stateBlock, tempBlock};
    ok = ok && TavxCV_GrevlinInit(&handle, &init) == TAVXCV_OK;
    if (!ok) {
        state.SkipWithError("runtime set-up failed");
        return;
    }

    uint8_t* in = static_cast<uint8_t*>(inputBlock.pBuffer);
    // Fills the whole rounded block, padding included, with i % 251 / 251, a value in [0, 1).
    for (uint32_t i = 0; i < inputSize / 2; ++i) {
        const uint16_t h = fp16_ieee_from_fp32_value(float(i % 251) / 251.0f);
        std::memcpy(in + 2 * i, &h, 2);
    }
    TavxCV_UtilityCmaMemClean(&inputBlock);
    // Only the first four words are given, so the other twelve are zero. Together they are the 64
    // bytes copied below: zero, the input's device address, its size and its pitch.
    const uint32_t words[16] = {0, inputBlock.device_addr, inputSize, pitch};
    std::memcpy(descBlock.pBuffer, words, 64);
    // The descriptor's length is recorded as 64 rather than the 4096 allocated.
    descBlock.buffer_size = 64;
    TavxCV_UtilityCmaMemClean(&descBlock);
    inputs.count = 1;
    inputs.blocks[0] = descBlock;

    // runInfo receives whatever Run reports and is not read.
    uint32_t runInfo[GREVLIN_RUN_INFO_WORDS];
    for (auto _ : state) {
        if (TavxCV_GrevlinRun(&handle, &inputs, &outputs, runInfo) != TAVXCV_OK) {
            state.SkipWithError("run failed");
            break;
        }
        // Invalidating the outputs inside the loop counts that cost in every iteration.
        for (uint32_t i = 0; i < outputs.count; ++i) TavxCV_UtilityCmaMemInvalid(&outputs.blocks[i]);
        benchmark::DoNotOptimize(outputs.blocks[0].pBuffer);
    }

    TavxCV_GrevlinClose(&handle);
    for (uint32_t i = 0; i < outputs.count; ++i) TavxCV_UtilityCmaMemFree(&outputs.blocks[i]);
    for (grevlin_memblk_t* b : {&graphBlock, &stateBlock, &tempBlock, &descBlock, &inputBlock})
        TavxCV_UtilityCmaMemFree(b);
}

// 96 x 96 x 1 -> 3n + 1 values (n = 68 feature points).
void BM_Run96To205(benchmark::State& state) { runGraph(state, modelpack::convNet(1, 96, 96, 205)); }
void BM_Run256Input(benchmark::State& state) { runGraph(state, modelpack::convNet(1, 256, 256, 5)); }
void BM_RunIdentity256(benchmark::State& state) { runGraph(state, modelpack::identityNet(1, 256, 256)); }

}  // namespace

BENCHMARK(BM_Run96To205)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Run256Input)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunIdentity256)->Unit(benchmark::kMicrosecond);
