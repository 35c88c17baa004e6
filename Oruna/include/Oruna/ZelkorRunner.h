#pragma once

#include "Oruna/INNRunner.h"

#include <TavxCV.h>

#include <cstdint>
#include <memory>
#include <string>

namespace ONN {

// One runnable instance of an Accelnet: its own graph on the model's device
// copy, its device buffers, and the packing of inputs into the accelerator's
// format (IEEE half precision, planar, rows padded to 32 bytes).
class ZelkorRunner : public INNRunner {
public:
    // Largest number of graph outputs a runner takes.
    static constexpr uint32_t kMaxOutputs = 8;

    ZelkorRunner(grevlin_memblk_t* graph, std::string& name);
    ~ZelkorRunner() override;
    ZelkorRunner(const ZelkorRunner&) = delete;
    ZelkorRunner& operator=(const ZelkorRunner&) = delete;

    const void* Forward(ForwardParams<float> params) override;
    const void* Forward(ForwardParams<unsigned char> params) override;
    bool IsInitialized() const override;

    // width x element size rounded up to a multiple of 32 bytes.
    template <typename T>
    int CalculatePitch(const ForwardParams<T>& params) const
    {
        const int64_t bytes = static_cast<int64_t>(params.width) * m_elementSize;
        const int64_t pitch = (bytes + 31) / 32 * 32;
        return pitch > INT32_MAX ? INT32_MAX : static_cast<int>(pitch);
    }

    // For inspection: the packed input block and the 16-word input descriptor.
    const grevlin_memblk_t& GetInputBlock() const { return m_inputBlock; }
    int GetInputBlockSize() const { return m_inputSize; }
    const uint32_t* GetDescriptor() const { return m_descriptor; }

private:
    bool Construct(grevlin_memblk_t* graph);
    bool SizeInputBlock(int width, int height, int channels, int pitch);
    void Pack(const float* planar, int width, int height, int channels, int pitch);
    const void* Run(int pitch);

    bool m_initialized = false;
    std::unique_ptr<float[]> m_scratch;
    size_t m_scratchSize = 0;
    grevlin_handle_t m_handle{};
    bool m_opened = false;
    grevlin_init_t m_init{};
    bool m_stateAllocated = false;
    bool m_tempAllocated = false;
    grevlin_io_t m_inputs{};
    bool m_descriptorAllocated = false;
    grevlin_memblk_t m_inputBlock{};
    bool m_inputAllocated = false;
    int m_inputSize = 0;
    uint32_t m_descriptor[16] = {};
    grevlin_io_t m_outputs{};
    uint32_t m_outputsAllocated = 0;
    int m_elementSize = 2;
    std::string m_name;
};

}  // namespace ONN
