// Device memory of the CPU runtime: every block has a CPU view and, when
// cacheable, a separate device view. Blocks are found by their 32-bit device
// address through a process-wide registry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "TavxCV.h"

namespace tavx {

struct Allocation {
    Allocation(uint32_t addr, uint32_t bytes, bool cached, uint8_t* cpuView)
        : deviceAddr(addr), size(bytes), cacheable(cached), cpu(cpuView) {}
    ~Allocation();
    Allocation(const Allocation&) = delete;
    Allocation& operator=(const Allocation&) = delete;

    // The device view: the CPU view for a non-cacheable block. A cacheable
    // block's own device view starts zeroed and is made on first use, so a
    // block the device never touches (a graph) holds no second copy. Null when
    // memory runs out.
    uint8_t* device();

    const uint32_t deviceAddr;
    const uint32_t size;
    const bool cacheable;
    uint8_t* const cpu;

private:
    std::once_flag m_deviceOnce;
    uint8_t* m_device = nullptr;
};

using AllocationRef = std::shared_ptr<Allocation>;

class DeviceMemory {
public:
    // The process-wide registry; never destroyed, so blocks may be freed from
    // other objects' destructors at exit.
    static DeviceMemory& instance();

    // Total bytes of live blocks the pool holds.
    static constexpr uint64_t kPoolBytes = uint64_t(512) << 20;
    // Device address range handed out; each block takes its size rounded up to 4096.
    static constexpr uint64_t kAddressBase = 0x10000000u;
    static constexpr uint64_t kAddressEnd = 0xF0000000u;

    int allocate(uint32_t size, bool cacheable, grevlin_memblk_t* block);
    int release(grevlin_memblk_t* block);

    // The block at a device address, or null.
    AllocationRef find(uint32_t deviceAddr) const;
    // The block a record names: its device address, with a matching CPU view.
    AllocationRef find(const grevlin_memblk_t* block) const;

    size_t liveBlocks() const;

private:
    DeviceMemory() = default;
    static uint64_t span(uint32_t size) { return (uint64_t(size) + 4095) & ~uint64_t(4095); }
    bool findAddress(uint64_t span, uint64_t* addr) const;

    mutable std::mutex m_mutex;
    std::map<uint32_t, AllocationRef> m_blocks;
    uint64_t m_liveBytes = 0;
    uint64_t m_cursor = kAddressBase;
};

}  // namespace tavx
