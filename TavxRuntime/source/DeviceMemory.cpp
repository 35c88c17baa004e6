/*
 * Keeps one process-wide registry of device blocks. allocate picks a free 4096-aligned address
 * range by next fit, zero-fills a CPU buffer and stores a shared Allocation under that address.
 * release drops the registry's entry, while any other holder of the shared reference keeps the
 * memory alive until it lets go. Lookups by address or by record hand out that shared reference.
 * The C entry points all go through the single instance, with one mutex guarding the map, the live
 * byte count and the cursor.
 */
#include "DeviceMemory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

namespace tavx {

Allocation::~Allocation() {
    // m_device stays null unless a cacheable block's device view was made, and freeing null does
    // nothing.
    if (m_device != cpu) std::free(m_device);
    std::free(cpu);
}

uint8_t* Allocation::device() {
    if (!cacheable) return cpu;
    // call_once makes concurrent first callers share one buffer; its contents start zeroed, not
    // copied from the CPU view.
    std::call_once(m_deviceOnce, [this] { m_device = static_cast<uint8_t*>(std::calloc(size, 1)); });
    return m_device;
}

DeviceMemory& DeviceMemory::instance() {
    static DeviceMemory* memory = new DeviceMemory;
    return *memory;
}

// Next fit from the cursor over the address range, skipping live blocks, so
// a freed address is handed out again as late as possible.
bool DeviceMemory::findAddress(uint64_t need, uint64_t* addr) const {
    uint64_t cursor = m_cursor;
    for (int pass = 0; pass < 2; ++pass) {
        while (cursor + need <= kAddressEnd) {
            // upper_bound gives the first block starting after the cursor; its predecessor starts
            // at or before the cursor and may still cover it.
            auto next = m_blocks.upper_bound(uint32_t(cursor));
            if (next != m_blocks.begin()) {
                const auto& prev = *std::prev(next);
                const uint64_t prevEnd = prev.first + span(prev.second->size);
                if (prevEnd > cursor) {
                    cursor = prevEnd;
                    continue;
                }
            }
            // The next block begins inside the candidate range, e.g. cursor 0x10002000, need
            // 0x3000, next at 0x10004000, so the search jumps past that block's span.
            if (next != m_blocks.end() && next->first < cursor + need) {
                cursor = next->first + span(next->second->size);
                continue;
            }
            *addr = cursor;
            return true;
        }
        // The second pass restarts at the base, so space freed behind the cursor is found only
        // once the top of the range is full.
        cursor = kAddressBase;
    }
    return false;
}

int DeviceMemory::allocate(uint32_t size, bool cacheable, grevlin_memblk_t* block) {
    // The upper limit is what the 31-bit buffer_size field can hold.
    if (!block || size == 0 || size > 0x7FFFFFFFu) return TAVXCV_E_PARAM;

    std::lock_guard<std::mutex> lock(m_mutex);
    // The pool counts rounded spans, so a 1-byte block uses 4096 bytes of it.
    if (m_liveBytes + span(size) > kPoolBytes) return TAVXCV_E_NOMEM;
    uint64_t addr = 0;
    if (!findAddress(span(size), &addr)) return TAVXCV_E_NOMEM;

    uint8_t* cpu = static_cast<uint8_t*>(std::calloc(size, 1));
    if (!cpu) return TAVXCV_E_NOMEM;
    AllocationRef a;
    try {
        a = std::make_shared<Allocation>(uint32_t(addr), size, cacheable, cpu);
        m_blocks.emplace(uint32_t(addr), a);
    } catch (...) {
        // Once make_shared has succeeded, the Allocation owns cpu and its destructor frees it;
        // before that, the buffer is freed here.
        if (!a) std::free(cpu);
        return TAVXCV_E_NOMEM;
    }
    m_liveBytes += span(size);
    // Moving the cursor past the new block makes the next search start after it.
    m_cursor = addr + span(size);

    block->pBuffer = cpu;
    block->device_addr = uint32_t(addr);
    block->cacheable = cacheable ? 1 : 0;
    block->buffer_size = size;
    return TAVXCV_OK;
}

int DeviceMemory::release(grevlin_memblk_t* block) {
    if (!block) return TAVXCV_E_PARAM;
    // Declared outside the locked scope, so if this is the last reference the memory is freed
    // after the mutex is released.
    AllocationRef a;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_blocks.find(block->device_addr);
        // A record must match both the address and the CPU pointer.
        if (it == m_blocks.end() || it->second->cpu != block->pBuffer) return TAVXCV_E_BLOCK;
        a = std::move(it->second);
        m_blocks.erase(it);
        m_liveBytes -= span(a->size);
    }
    // The memory goes when the last user (a run in progress) lets go of it.
    block->pBuffer = nullptr;
    block->device_addr = 0;
    block->cacheable = 0;
    block->buffer_size = 0;
    return TAVXCV_OK;
}

AllocationRef DeviceMemory::find(uint32_t deviceAddr) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_blocks.find(deviceAddr);
    return it == m_blocks.end() ? nullptr : it->second;
}

AllocationRef DeviceMemory::find(const grevlin_memblk_t* block) const {
    if (!block) return nullptr;
    AllocationRef a = find(block->device_addr);
    return (a && a->cpu == block->pBuffer) ? a : nullptr;
}

size_t DeviceMemory::liveBlocks() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_blocks.size();
}

}  // namespace tavx

extern "C" {

int TavxCV_UtilityCmaMemAlloc(uint32_t size, uint32_t cacheable, grevlin_memblk_t* block) {
    return tavx::DeviceMemory::instance().allocate(size, cacheable != 0, block);
}

int TavxCV_UtilityCmaMemFree(grevlin_memblk_t* block) {
    return tavx::DeviceMemory::instance().release(block);
}

int TavxCV_UtilityCmaMemClean(grevlin_memblk_t* block) {
    if (!block) return TAVXCV_E_PARAM;
    tavx::AllocationRef a = tavx::DeviceMemory::instance().find(block);
    if (!a) return TAVXCV_E_BLOCK;
    uint8_t* device = a->device();
    if (!device) return TAVXCV_E_NOMEM;
    // The recorded size may be smaller than the allocation, so the copy takes the lesser of the
    // two; a non-cacheable block has device equal to cpu and copies nothing.
    if (device != a->cpu) std::memcpy(device, a->cpu, std::min<uint32_t>(block->buffer_size, a->size));
    return TAVXCV_OK;
}

int TavxCV_UtilityCmaMemInvalid(grevlin_memblk_t* block) {
    if (!block) return TAVXCV_E_PARAM;
    tavx::AllocationRef a = tavx::DeviceMemory::instance().find(block);
    if (!a) return TAVXCV_E_BLOCK;
    const uint8_t* device = a->device();
    if (!device) return TAVXCV_E_NOMEM;
    if (device != a->cpu) std::memcpy(a->cpu, device, std::min<uint32_t>(block->buffer_size, a->size));
    return TAVXCV_OK;
}

}  // extern "C"
