// Graph instances of the CPU runtime: a compiled graph (GrevlinGraph.h) is
// opened into an OpenCV dnn network and run on the half-precision planar
// input that the descriptor block points at.
#include <fp16.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/shape_utils.hpp>
#include <string>
#include <vector>

#include "DeviceMemory.h"
#include "GrevlinGraph.h"
#include "OnnxCheck.h"
#include "TavxCV.h"

namespace tavx {
namespace {

// Bytes of the per-instance state block; the CPU runtime keeps nothing in it.
constexpr uint32_t kStateBytes = 4096;
constexpr uint32_t kDescriptorBytes = 64;

// Set by TavxCV_GrevlinSchdrStart and never cleared; runs fail with TAVXCV_E_STATE until it is
// set.
std::atomic<bool> g_schedulerStarted{false};

struct GraphInstance {
    grevlin::GraphInfo info;
    std::vector<cv::String> outputNames;
    cv::dnn::Net net;
    // C x H x W x 4 bytes, e.g. 3 x 224 x 224 gives 602112.
    uint32_t tempBytes = 0;  // the float input blob is staged in the temp block

    // Held for the whole of Init and Run, so the buffer addresses cannot change during a run.
    std::mutex mutex;  // one run or init at a time
    bool initialised = false;
    // Only addresses are kept, so each run looks the blocks up again, and a block freed after Init
    // fails that run with TAVXCV_E_STATE.
    uint32_t stateAddr = 0;
    uint32_t tempAddr = 0;
};

using InstanceRef = std::shared_ptr<GraphInstance>;

// Live instances by token, so a stale or foreign handle is refused instead of
// followed. Tokens count up and are never handed out twice.
class Instances {
public:
    static Instances& get() {
        static Instances* instances = new Instances;
        return *instances;
    }
    void* add(const InstanceRef& g) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Tokens start at 1, so a cleared handle (instance null) never matches a live instance.
        const uintptr_t token = ++m_last;
        m_live.emplace(token, g);
        return reinterpret_cast<void*>(token);
    }
    InstanceRef find(const void* token) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_live.find(reinterpret_cast<uintptr_t>(token));
        return it == m_live.end() ? nullptr : it->second;
    }
    bool remove(const void* token) {
        InstanceRef g;  // released after the lock
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_live.find(reinterpret_cast<uintptr_t>(token));
        if (it == m_live.end()) return false;
        g = std::move(it->second);
        m_live.erase(it);
        return true;
    }

private:
    std::mutex m_mutex;
    uintptr_t m_last = 0;
    std::map<uintptr_t, InstanceRef> m_live;
};

void clearHandle(grevlin_handle_t* handle) { std::memset(handle, 0, sizeof(*handle)); }

// Assembled byte by byte, so the result is little-endian whatever the host byte order.
uint32_t readWord(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Checks that every output the container names exists in the network and has
// the element count the container gives for the container's input shape.
bool outputsMatch(cv::dnn::Net& net, const grevlin::GraphInfo& info) {
    const cv::dnn::MatShape inputShape = {1, int(info.channels), int(info.height), int(info.width)};
    for (const grevlin::GraphOutput& o : info.outputs) {
        const int id = net.getLayerId(o.name);
        if (id < 0) return false;
        std::vector<cv::dnn::MatShape> inShapes, outShapes;
        // Shapes are inferred for the batch-1 container shape; only the layer's first output is
        // compared.
        net.getLayerShapes(inputShape, id, inShapes, outShapes);
        if (outShapes.empty() || uint64_t(cv::dnn::total(outShapes[0])) != o.elements) return false;
    }
    return true;
}

int openGraph(const grevlin_memblk_t* graph, grevlin_handle_t* handle) {
    AllocationRef block = DeviceMemory::instance().find(graph);
    if (!block) return TAVXCV_E_BLOCK;
    // The recorded size may have been lowered by the caller, so parsing stays within the lesser of
    // it and the allocation.
    const size_t bytes = std::min<uint32_t>(graph->buffer_size, block->size);

    grevlin::GraphView view;
    if (grevlin::readGraph(block->cpu, bytes, &view) != grevlin::GraphStatus::Ok) return TAVXCV_E_GRAPH;
    // The ONNX body is vetted against the container's input shape before OpenCV parses it.
    if (!onnxBodyUsable(view.body, view.bodySize, view.info)) return TAVXCV_E_GRAPH;

    auto g = std::make_shared<GraphInstance>();
    g->info = view.info;
    for (const grevlin::GraphOutput& o : view.info.outputs) g->outputNames.push_back(o.name);
    g->tempBytes = uint32_t(uint64_t(view.info.channels) * view.info.height * view.info.width * sizeof(float));
    try {
        g->net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(view.body), view.bodySize);
        // A failure here returns before registration, so the partly built instance is dropped with
        // g.
        if (g->net.empty() || !outputsMatch(g->net, g->info)) return TAVXCV_E_GRAPH;
        g->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        g->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    } catch (...) {
        return TAVXCV_E_GRAPH;
    }

    // The instance is registered only after every check has passed, so a failed open leaves no
    // registry entry.
    handle->instance = Instances::get().add(g);
    handle->output_count = uint32_t(g->info.outputs.size());
    handle->state_size = kStateBytes;
    handle->temp_size = g->tempBytes;
    for (size_t i = 0; i < g->info.outputs.size(); ++i)
        handle->output_size[i] = g->info.outputs[i].elements * uint32_t(sizeof(float));
    return TAVXCV_OK;
}

// A registered block at least `need` bytes large, named by the record.
AllocationRef bufferBlock(const grevlin_memblk_t& record, uint32_t need) {
    AllocationRef a = DeviceMemory::instance().find(&record);
    return (a && a->size >= need) ? a : nullptr;
}

struct InputView {
    AllocationRef block;
    const uint8_t* data = nullptr;  // the block's device view
    uint32_t pitch = 0;
};

// Reads and checks the descriptor in the device view of the descriptor block.
int readDescriptor(const GraphInstance& g, const grevlin_memblk_t& record, InputView* input) {
    AllocationRef desc = DeviceMemory::instance().find(&record);
    if (!desc) return TAVXCV_E_BLOCK;
    if (desc->size < kDescriptorBytes) return TAVXCV_E_INPUT;
    // The descriptor is read from the device view, so a cacheable descriptor block written by the
    // CPU needs Clean before Run.
    const uint8_t* descriptor = desc->device();
    if (!descriptor) return TAVXCV_E_NOMEM;
    uint32_t words[16];
    for (int i = 0; i < 16; ++i) words[i] = readWord(descriptor + 4 * i);
    // Word 0 and words 4 to 15 must be zero; only words 1 to 3 carry data.
    if (words[0] != 0) return TAVXCV_E_INPUT;
    for (int i = 4; i < 16; ++i)
        if (words[i] != 0) return TAVXCV_E_INPUT;

    AllocationRef block = DeviceMemory::instance().find(words[1]);
    const uint32_t size = words[2];
    const uint32_t pitch = words[3];
    // The size comes from the descriptor and must fit within the block it names.
    if (!block || size == 0 || size > block->size) return TAVXCV_E_INPUT;
    // Each half value takes 2 bytes, so width 224 needs a pitch of at least 448.
    if (uint64_t(pitch) < uint64_t(g.info.width) * 2) return TAVXCV_E_INPUT;
    // This keeps every row read inside the stated size, e.g. pitch 448, 3 channels and height 224
    // need at least 301056 bytes.
    if (uint64_t(pitch) * g.info.channels * g.info.height > size) return TAVXCV_E_INPUT;
    input->data = block->device();
    if (!input->data) return TAVXCV_E_NOMEM;
    input->block = std::move(block);
    input->pitch = pitch;
    return TAVXCV_OK;
}

// Half-precision planar rows at the given pitch to a dense float NCHW blob.
void unpackInput(const GraphInstance& g, const InputView& in, float* blob) {
    const uint8_t* src = in.data;
    const size_t W = g.info.width, H = g.info.height, C = g.info.channels;
    for (size_t c = 0; c < C; ++c) {
        for (size_t y = 0; y < H; ++y) {
            // Plane c, row y starts at row index c x H + y, times the pitch; the output rows are
            // packed W floats apart with no padding.
            const uint8_t* row = src + (c * H + y) * in.pitch;
            float* out = blob + (c * H + y) * W;
            for (size_t x = 0; x < W; ++x)
                out[x] = fp16_ieee_to_fp32_value(uint16_t(row[2 * x] | (row[2 * x + 1] << 8)));
        }
    }
}

int runGraph(GraphInstance& g, const grevlin_io_t* inputs, const grevlin_io_t* outputs) {
    if (!g_schedulerStarted.load()) return TAVXCV_E_STATE;
    if (!g.initialised) return TAVXCV_E_STATE;
    // Only blocks[0] (the descriptor) is read; any further input blocks are not looked at.
    if (inputs->count < 1 || inputs->count > GREVLIN_MAX_IO) return TAVXCV_E_PARAM;
    if (outputs->count > GREVLIN_MAX_IO) return TAVXCV_E_PARAM;
    // Extra output blocks beyond output_count are allowed and ignored.
    if (outputs->count < g.info.outputs.size()) return TAVXCV_E_OUTPUT;

    // Everything is checked before the network runs.
    AllocationRef state = DeviceMemory::instance().find(g.stateAddr);
    if (!state || state->size < kStateBytes) return TAVXCV_E_STATE;
    AllocationRef temp = DeviceMemory::instance().find(g.tempAddr);
    if (!temp || temp->size < g.tempBytes) return TAVXCV_E_STATE;

    InputView input;
    const int desc = readDescriptor(g, inputs->blocks[0], &input);
    if (desc != TAVXCV_OK) return desc;

    std::vector<AllocationRef> outBlocks;
    for (size_t i = 0; i < g.info.outputs.size(); ++i) {
        AllocationRef a = DeviceMemory::instance().find(&outputs->blocks[i]);
        if (!a) return TAVXCV_E_BLOCK;
        if (uint64_t(a->size) < uint64_t(g.info.outputs[i].elements) * sizeof(float)) return TAVXCV_E_OUTPUT;
        // The device view is made now, so a failed allocation is caught before the network runs
        // and the final copy always has somewhere to go.
        if (!a->device()) return TAVXCV_E_NOMEM;
        outBlocks.push_back(std::move(a));
    }

    // The input blob is staged in the device view of the temp block.
    float* blob = reinterpret_cast<float*>(temp->device());
    // temp was checked to hold at least tempBytes, which is exactly the dense float blob.
    if (!blob) return TAVXCV_E_NOMEM;
    unpackInput(g, input, blob);

    std::vector<cv::Mat> results;
    try {
        const int shape[4] = {1, int(g.info.channels), int(g.info.height), int(g.info.width)};
        // This cv::Mat wraps the temp block's memory rather than copying it.
        g.net.setInput(cv::Mat(4, shape, CV_32F, blob));
        g.net.forward(results, g.outputNames);
    } catch (...) {
        return TAVXCV_E_RUN;
    }
    if (results.size() != g.info.outputs.size()) return TAVXCV_E_RUN;

    std::vector<cv::Mat> values(results.size());
    for (size_t i = 0; i < results.size(); ++i) {
        try {
            // Outputs that are already continuous float32 are taken as they are; anything else is
            // converted.
            if (results[i].depth() == CV_32F && results[i].isContinuous())
                values[i] = results[i];
            else
                results[i].convertTo(values[i], CV_32F);
        } catch (...) {
            return TAVXCV_E_RUN;
        }
        // The element count must match the container before anything is written, keeping the
        // promise that a failed run writes no output.
        if (!values[i].isContinuous() || values[i].total() * values[i].channels() != g.info.outputs[i].elements)
            return TAVXCV_E_RUN;
    }
    for (size_t i = 0; i < values.size(); ++i)
        std::memcpy(outBlocks[i]->device(), values[i].ptr<float>(), size_t(g.info.outputs[i].elements) * sizeof(float));
    return TAVXCV_OK;
}

}  // namespace
}  // namespace tavx

using namespace tavx;

extern "C" {

int TavxCV_GrevlinSchdrStart(const grevlin_schdr_config_t* config) {
    // A zero cpu_map is refused; a second start only sets the flag again.
    if (!config || config->cpu_map == 0) return TAVXCV_E_PARAM;
    g_schedulerStarted.store(true);
    return TAVXCV_OK;
}

int TavxCV_GrevlinOpen(const grevlin_memblk_t* graph, grevlin_handle_t* handle) {
    if (!handle) return TAVXCV_E_PARAM;
    // The handle is cleared before anything else, so every failure path, including a null graph,
    // leaves instance null.
    clearHandle(handle);
    if (!graph) return TAVXCV_E_PARAM;
    try {
        const int rc = openGraph(graph, handle);
        if (rc != TAVXCV_OK) clearHandle(handle);
        return rc;
    } catch (...) {
        clearHandle(handle);
        // Exceptions thrown while opening, such as allocation failures, are reported as
        // TAVXCV_E_NOMEM.
        return TAVXCV_E_NOMEM;
    }
}

int TavxCV_GrevlinInit(grevlin_handle_t* handle, const grevlin_init_t* init) {
    if (!handle || !init) return TAVXCV_E_PARAM;
    InstanceRef g = Instances::get().find(handle->instance);
    if (!g) return TAVXCV_E_PARAM;
    std::lock_guard<std::mutex> lock(g->mutex);
    // Both new buffers are checked before any field changes, so a failed Init leaves the previous
    // buffers and state in place.
    AllocationRef state = bufferBlock(init->state, kStateBytes);
    if (!state) return TAVXCV_E_BLOCK;
    uint32_t tempAddr = 0;
    // With no temp buffer needed, the temp record is ignored and the stored address is 0.
    if (g->tempBytes > 0) {
        AllocationRef temp = bufferBlock(init->temp, g->tempBytes);
        if (!temp) return TAVXCV_E_BLOCK;
        tempAddr = temp->deviceAddr;
    }
    g->stateAddr = state->deviceAddr;
    g->tempAddr = tempAddr;
    g->initialised = true;
    return TAVXCV_OK;
}

int TavxCV_GrevlinRun(grevlin_handle_t* handle, const grevlin_io_t* inputs, const grevlin_io_t* outputs,
                      uint32_t* run_info) {
    // Cleared first, so early failures still leave a record of zeros.
    if (run_info) std::memset(run_info, 0, GREVLIN_RUN_INFO_WORDS * sizeof(uint32_t));
    if (!handle || !inputs || !outputs) return TAVXCV_E_PARAM;
    InstanceRef g = Instances::get().find(handle->instance);
    if (!g) return TAVXCV_E_PARAM;

    // The measured time includes waiting for the instance mutex.
    const auto start = std::chrono::steady_clock::now();
    int rc;
    try {
        std::lock_guard<std::mutex> lock(g->mutex);
        rc = runGraph(*g, inputs, outputs);
    } catch (...) {
        rc = TAVXCV_E_NOMEM;
    }
    if (run_info) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        // A negative code is stored as its two's-complement word, e.g. -6 becomes 0xFFFFFFFA.
        run_info[0] = uint32_t(rc);
        run_info[1] = uint32_t(us.count());
        run_info[2] = rc == TAVXCV_OK ? uint32_t(g->info.outputs.size()) : 0;
    }
    return rc;
}

int TavxCV_GrevlinClose(grevlin_handle_t* handle) {
    if (!handle) return TAVXCV_E_PARAM;
    // Removal drops only the registry's reference; a Run already in progress holds its own, so the
    // instance lives until that run returns.
    if (!Instances::get().remove(handle->instance)) return TAVXCV_E_PARAM;
    clearHandle(handle);
    return TAVXCV_OK;
}

}  // extern "C"
