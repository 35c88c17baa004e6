/*
 * Runs a compiled graph on an accelerator through the TavxCV Grevlin calls, using CMA blocks
 * shared with the device. Construction opens the graph and allocates temp, state, one block per
 * output and a one-page descriptor block, then initializes the graph. Each Forward packs the image
 * as planar little-endian fp16 rows of a fixed pitch into a separately sized input block. Run then
 * writes a descriptor pointing at that block, flushes caches, runs the graph and invalidates the
 * outputs. Flags and counters record every allocation that succeeded, so the destructor frees
 * exactly those after a partial construction.
 */
#include "Oruna/ZelkorRunner.h"

#include "Oruna/ImageUtils.h"

#include <fp16.h>

#include <cstring>
#include <new>

namespace ONN {

namespace {

constexpr uint64_t kPage = 4096;
// The largest multiple of 4096 not above 0x7FFFFFFF, namely 0x7FFFF000, so every block size fits
// both the uint32_t allocation size and the int m_inputSize.
constexpr uint64_t kMaxBlock = 0x7FFFFFFFu & ~(kPage - 1);
constexpr uint32_t kDescriptorBytes = 64;

// 5000 rounds to 8192 and 0 stays 0; values within 4096 of 2^64 wrap to 0, which allocate rejects.
uint64_t roundUp(uint64_t value, uint64_t step) { return (value + step - 1) / step * step; }

// A cacheable block of size rounded up to 4096; false (block left empty) on failure.
bool allocate(uint64_t size, grevlin_memblk_t& block)
{
    block = grevlin_memblk_t{};
    const uint64_t rounded = roundUp(size, kPage);
    if (rounded == 0 || rounded > kMaxBlock)
        return false;
    grevlin_memblk_t fresh{};
    if (TavxCV_UtilityCmaMemAlloc(static_cast<uint32_t>(rounded), 1, &fresh) != 0)
        return false;
    // A block that comes back null or smaller than asked for is freed, so the caller never sees a
    // partial one.
    if (!fresh.pBuffer || fresh.buffer_size < rounded) {
        TavxCV_UtilityCmaMemFree(&fresh);
        return false;
    }
    block = fresh;
    return true;
}

// Resets both the flag and the block, so a second call does nothing.
void release(grevlin_memblk_t& block, bool& allocated)
{
    if (allocated)
        TavxCV_UtilityCmaMemFree(&block);
    allocated = false;
    block = grevlin_memblk_t{};
}

bool validInput(const void* data, int width, int height, int channels)
{
    return data && width > 0 && height > 0 && channels > 0;
}

}  // namespace

ZelkorRunner::ZelkorRunner(grevlin_memblk_t* graph, std::string& name) : m_name(name)
{
    m_initialized = Construct(graph);
}

// m_opened is set right after the open, so the destructor closes the graph even if a later step
// fails. Temp is allocated only when its size is nonzero, while state always gets at least one
// page. Any zero-sized output fails construction. blocks[0] of m_inputs holds the descriptor that
// Run writes, not the image itself.
bool ZelkorRunner::Construct(grevlin_memblk_t* graph)
{
    if (!graph || !graph->pBuffer)
        return false;
    if (TavxCV_GrevlinOpen(graph, &m_handle) != 0)
        return false;
    m_opened = true;
    if (m_handle.output_count == 0 || m_handle.output_count > kMaxOutputs)
        return false;

    if (roundUp(m_handle.temp_size, kPage) != 0) {
        if (!allocate(m_handle.temp_size, m_init.temp))
            return false;
        m_tempAllocated = true;
    }
    if (!allocate(m_handle.state_size == 0 ? 1 : m_handle.state_size, m_init.state))
        return false;
    m_stateAllocated = true;

    m_outputs.count = m_handle.output_count;
    for (uint32_t i = 0; i < m_handle.output_count; ++i) {
        if (m_handle.output_size[i] == 0 || !allocate(m_handle.output_size[i], m_outputs.blocks[i]))
            return false;
        m_outputsAllocated = i + 1;
    }

    if (TavxCV_GrevlinInit(&m_handle, &m_init) != 0)
        return false;

    m_inputs.count = 1;
    if (!allocate(kPage, m_inputs.blocks[0]))
        return false;
    m_descriptorAllocated = true;
    return true;
}

ZelkorRunner::~ZelkorRunner()
{
    if (m_opened)
        TavxCV_GrevlinClose(&m_handle);
    release(m_init.state, m_stateAllocated);
    release(m_init.temp, m_tempAllocated);
    release(m_inputs.blocks[0], m_descriptorAllocated);
    for (uint32_t i = 0; i < m_outputsAllocated; ++i)
        TavxCV_UtilityCmaMemFree(&m_outputs.blocks[i]);
    release(m_inputBlock, m_inputAllocated);
    m_scratch.reset();
}

bool ZelkorRunner::IsInitialized() const { return m_initialized; }

// With pitch 256, 3 channels and height 100, the 76800 bytes round to 77824 (19 pages). The block
// is reused only when the rounded size is exactly equal; any other size reallocates and zeroes it.
bool ZelkorRunner::SizeInputBlock(int width, int height, int channels, int pitch)
{
    (void)width;
    // pitch x channels cannot wrap (both are below 2^31); the height is checked
    // against it before it is multiplied in.
    const uint64_t perRow = static_cast<uint64_t>(pitch) * static_cast<uint64_t>(channels);
    if (perRow == 0 || static_cast<uint64_t>(height) > kMaxBlock / perRow)
        return false;
    const uint64_t size = roundUp(perRow * static_cast<uint64_t>(height), kPage);
    if (size == 0 || size > kMaxBlock)
        return false;
    if (m_inputAllocated && static_cast<uint64_t>(m_inputSize) == size)
        return true;
    release(m_inputBlock, m_inputAllocated);
    m_inputSize = 0;
    if (!allocate(size, m_inputBlock))
        return false;
    std::memset(m_inputBlock.pBuffer, 0, size);
    m_inputAllocated = true;
    m_inputSize = static_cast<int>(size);
    return true;
}

// Channel c, row y starts at byte c*p*h + y*p, and each fp16 value is stored low byte first. It
// relies on the pitch being at least 2*width bytes, so that the padding size p - rowBytes is
// non-negative.
void ZelkorRunner::Pack(const float* planar, int width, int height, int channels, int pitch)
{
    auto* base = static_cast<unsigned char*>(m_inputBlock.pBuffer);
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height), p = static_cast<size_t>(pitch);
    const size_t rowBytes = w * sizeof(uint16_t);
    for (size_t c = 0; c < static_cast<size_t>(channels); ++c) {
        for (size_t y = 0; y < h; ++y) {
            unsigned char* row = base + c * p * h + y * p;
            const float* src = planar + c * h * w + y * w;
            for (size_t x = 0; x < w; ++x) {
                const uint16_t half = fp16_ieee_from_fp32_value(src[x]);
                row[2 * x] = static_cast<unsigned char>(half & 0xFF);
                row[2 * x + 1] = static_cast<unsigned char>(half >> 8);
            }
            // A reused block may hold a wider input's values in the row padding.
            std::memset(row + rowBytes, 0, p - rowBytes);
        }
    }
}

// The float path converts values without rescaling. Input in any other layout is made planar in a
// scratch buffer that only grows and is kept for later calls.
const void* ZelkorRunner::Forward(ForwardParams<float> params)
{
    if (!IsInitialized() || !validInput(params.data, params.width, params.height, params.channels))
        return nullptr;
    const int pitch = CalculatePitch(params);
    if (!SizeInputBlock(params.width, params.height, params.channels, pitch))
        return nullptr;

    const float* planar = params.data;
    if (params.layout != ImageUtils::PLANAR) {
        const size_t n = static_cast<size_t>(params.width) * static_cast<size_t>(params.height) *
                         static_cast<size_t>(params.channels);
        if (m_scratchSize < n) {
            m_scratch.reset(new (std::nothrow) float[n]);
            m_scratchSize = m_scratch ? n : 0;
            if (!m_scratch)
                return nullptr;
        }
        if (!ImageUtils::TransformImage(params.data, m_scratch.get(), params.width, params.height, params.channels,
                                        params.layout, ImageUtils::PLANAR))
            return nullptr;
        planar = m_scratch.get();
    }
    Pack(planar, params.width, params.height, params.channels, pitch);
    return Run(pitch);
}

const void* ZelkorRunner::Forward(ForwardParams<unsigned char> params)
{
    if (!IsInitialized() || !validInput(params.data, params.width, params.height, params.channels))
        return nullptr;
    const int pitch = CalculatePitch(params);
    if (!SizeInputBlock(params.width, params.height, params.channels, pitch))
        return nullptr;

    // Bytes are read as planar: every caller passes one channel.
    auto* base = static_cast<unsigned char*>(m_inputBlock.pBuffer);
    const size_t w = static_cast<size_t>(params.width), h = static_cast<size_t>(params.height);
    const size_t p = static_cast<size_t>(pitch), rowBytes = w * sizeof(uint16_t);
    for (size_t c = 0; c < static_cast<size_t>(params.channels); ++c) {
        for (size_t y = 0; y < h; ++y) {
            unsigned char* row = base + c * p * h + y * p;
            const unsigned char* src = params.data + c * h * w + y * w;
            for (size_t x = 0; x < w; ++x) {
                // Bytes are scaled to [0,1] before halving, so 255 becomes 1.0 and 128 about
                // 0.502.
                const uint16_t half = fp16_ieee_from_fp32_value(static_cast<float>(src[x]) / 255.0f);
                row[2 * x] = static_cast<unsigned char>(half & 0xFF);
                row[2 * x + 1] = static_cast<unsigned char>(half >> 8);
            }
            std::memset(row + rowBytes, 0, p - rowBytes);
        }
    }
    return Run(pitch);
}

// Words 1 to 3 of the descriptor get the input's device address, size and pitch, and the other
// words keep what m_descriptor already holds. All 16 words are written low byte first, filling the
// 64 descriptor bytes. Cleaning pushes CPU writes out to the device before the run, and
// invalidating afterwards makes the CPU read fresh outputs.
const void* ZelkorRunner::Run(int pitch)
{
    if (!IsInitialized())
        return nullptr;
    if (TavxCV_UtilityCmaMemClean(&m_inputBlock) != 0)
        return nullptr;

    m_descriptor[1] = m_inputBlock.device_addr;
    m_descriptor[2] = static_cast<uint32_t>(m_inputSize);
    m_descriptor[3] = static_cast<uint32_t>(pitch);
    grevlin_memblk_t& descriptorBlock = m_inputs.blocks[0];
    auto* out = static_cast<unsigned char*>(descriptorBlock.pBuffer);
    for (size_t i = 0; i < 16; ++i)
        for (size_t b = 0; b < 4; ++b)
            out[4 * i + b] = static_cast<unsigned char>(m_descriptor[i] >> (8 * b));
    descriptorBlock.buffer_size = kDescriptorBytes;
    if (TavxCV_UtilityCmaMemClean(&descriptorBlock) != 0)
        return nullptr;

    uint32_t runInfo[GREVLIN_RUN_INFO_WORDS] = {};
    if (TavxCV_GrevlinRun(&m_handle, &m_inputs, &m_outputs, runInfo) != 0)
        return nullptr;
    for (uint32_t i = 0; i < m_outputs.count; ++i)
        if (TavxCV_UtilityCmaMemInvalid(&m_outputs.blocks[i]) != 0)
            return nullptr;
    // The buffer belongs to the runner and is overwritten by the next Run.
    return m_outputs.blocks[0].pBuffer;
}

}  // namespace ONN
