// Compiled-graph container of the CPU accelerator runtime, opened from a
// device block; a graph that opens is initialised and, when its input and
// outputs are small, run once on a zero input.
#include "FuzzSupport.h"
#include "TavxCV.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Assembles four bytes in little-endian order; for example 01 02 00 00 gives 0x201, which is 513.
uint32_t readWord(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Rounds up to a whole 4096-byte page: 1 gives 4096, 4096 stays 4096, and 4097 gives 8192. The
// result is narrowed to 32 bits.
uint32_t pageRound(uint64_t n) { return uint32_t((n + 4095) / 4096 * 4096); }

// Device blocks freed when the run ends.
struct Blocks {
    // Reserved before any allocation, because alloc hands out pointers into this vector and a
    // reallocation would leave them dangling. One run needs at most GREVLIN_MAX_OUTPUTS plus five
    // blocks: graph, state, temp, outputs, input and descriptor.
    std::vector<grevlin_memblk_t> all;
    grevlin_memblk_t* alloc(uint64_t size)
    {
        grevlin_memblk_t b{};
        // Zero sizes and sizes above 0x7FFFF000 are refused before the runtime is called, and they
        // return null just like a failed allocation.
        if (size == 0 || size > 0x7FFFF000u || TavxCV_UtilityCmaMemAlloc(uint32_t(size), 1, &b) != TAVXCV_OK)
            return nullptr;
        all.push_back(b);
        return &all.back();
    }
    ~Blocks()
    {
        for (grevlin_memblk_t& b : all)
            TavxCV_UtilityCmaMemFree(&b);
    }
};

// Largest input and output element counts that are run.
constexpr uint64_t kRunInputLimit = 4 * 64 * 64;
// Both limits count 4-byte elements, so sizes in bytes are divided by 4 before they are compared.
constexpr uint64_t kRunOutputLimit = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietOpenCv();
    const grevlin_schdr_config_t config{13, 5};
    fuzz::require(TavxCV_GrevlinSchdrStart(&config) == TAVXCV_OK, "scheduler");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Blocks blocks;
    blocks.all.reserve(GREVLIN_MAX_OUTPUTS + 8);
    // An empty input still gets one page, because a size of 0 is treated as 1 before rounding.
    grevlin_memblk_t* graph = blocks.alloc(pageRound(size ? size : 1));
    if (!graph)
        return 0;
    if (size)
        std::memcpy(graph->pBuffer, data, size);
    // Records the exact input length rather than the page-rounded block size.
    graph->buffer_size = uint32_t(size);

    grevlin_handle_t handle{};
    if (TavxCV_GrevlinOpen(graph, &handle) != TAVXCV_OK)
        return 0;

    grevlin_init_t init{};
    grevlin_io_t outputs{};
    // A run needs between one and GREVLIN_MAX_OUTPUTS outputs. The byte total of the outputs is
    // summed only when that count passes.
    bool ready = handle.output_count >= 1 && handle.output_count <= GREVLIN_MAX_OUTPUTS;
    uint64_t outputBytes = 0;
    for (uint32_t i = 0; ready && i < handle.output_count; ++i)
        outputBytes += handle.output_size[i];
    // The temp size is checked against the input limit and the summed outputs against the output
    // limit; a graph exceeding either is opened and closed but never initialised.
    ready = ready && outputBytes / 4 <= kRunOutputLimit && uint64_t(handle.temp_size) / 4 <= kRunInputLimit;
    if (ready) {
        grevlin_memblk_t* state = blocks.alloc(pageRound(handle.state_size ? handle.state_size : 1));
        grevlin_memblk_t* temp = handle.temp_size ? blocks.alloc(pageRound(handle.temp_size)) : nullptr;
        // Any failed allocation cancels the run. A missing temp block is accepted only when the
        // graph asks for no temp memory.
        ready = state && (temp || !handle.temp_size);
        if (ready) {
            init.state = *state;
            if (temp)
                init.temp = *temp;
        }
        outputs.count = handle.output_count;
        for (uint32_t i = 0; ready && i < handle.output_count; ++i) {
            grevlin_memblk_t* o = blocks.alloc(pageRound(handle.output_size[i]));
            ready = o != nullptr;
            if (o)
                outputs.blocks[i] = *o;
        }
    }
    if (ready && TavxCV_GrevlinInit(&handle, &init) == TAVXCV_OK) {
        // The input shape is in the container header that opened.
        const uint64_t channels = readWord(data + 12), height = readWord(data + 16), width = readWord(data + 20);
        // Each row takes 2 * width bytes, rounded up to a multiple of 32; width 10 gives 20, then
        // 32, and width 20 gives 40, then 64.
        const uint32_t pitch = uint32_t((2 * width + 31) / 32 * 32);
        // A zero channel or height count gives size 0, and alloc then returns null, so no run
        // happens.
        grevlin_memblk_t* input = blocks.alloc(uint64_t(pitch) * channels * height);
        grevlin_memblk_t* descriptor = blocks.alloc(4096);
        if (input && descriptor) {
            // The first four words are 0, the input's device address, its size and the pitch; the
            // other twelve are zero, making 64 bytes.
            uint32_t words[16] = {0, input->device_addr, input->buffer_size, pitch};
            std::memcpy(descriptor->pBuffer, words, sizeof words);
            descriptor->buffer_size = 64;
            // Both blocks are cleaned after the CPU has written them and before the run reads
            // them.
            TavxCV_UtilityCmaMemClean(descriptor);
            TavxCV_UtilityCmaMemClean(input);
            grevlin_io_t inputs{};
            inputs.count = 1;
            inputs.blocks[0] = *descriptor;
            uint32_t info[GREVLIN_RUN_INFO_WORDS];
            TavxCV_GrevlinRun(&handle, &inputs, &outputs, info);
        }
    }
    // Every handle that opened is closed, whether or not it ran. The Blocks destructor then frees
    // all device blocks.
    TavxCV_GrevlinClose(&handle);
    return 0;
}
