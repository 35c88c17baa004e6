// Device memory of the CPU accelerator runtime: allocation, the registry
// behind the 32-bit device addresses, and the two views of a block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "TavxCV.h"
#include "fixtures/TavxSession.h"

using fixtures::Block;

namespace {

// True when all n bytes at p equal v; also true for n = 0.
bool allBytes(const void* p, size_t n, uint8_t v)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + n, [v](uint8_t x) { return x == v; });
}

}  // namespace

TEST(TavxMemory, AllocationsAreZeroedAndOwnDisjointDeviceRanges)
{
    // Pairs of size and cacheable flag, mixing page multiples with sizes of 1, 7 and 5000 bytes.
    const std::vector<std::pair<uint32_t, uint32_t>> requests = {{1, 1}, {4096, 1}, {5000, 0}, {12288, 1}, {7, 0}};
    std::vector<grevlin_memblk_t> blocks;
    for (const auto& r : requests) {
        grevlin_memblk_t b{};
        ASSERT_EQ(TavxCV_UtilityCmaMemAlloc(r.first, r.second, &b), TAVXCV_OK);
        EXPECT_NE(b.pBuffer, nullptr);
        // Device address 0 is never handed out, so it can mark an empty record.
        EXPECT_NE(b.device_addr, 0u);
        EXPECT_EQ(b.buffer_size, r.first);
        EXPECT_EQ(b.cacheable, r.second);
        EXPECT_TRUE(allBytes(b.pBuffer, r.first, 0));
        blocks.push_back(b);
    }
    for (size_t i = 0; i < blocks.size(); ++i)
        for (size_t j = i + 1; j < blocks.size(); ++j) {
            // The ends are 64-bit, so address plus size cannot wrap.
            const uint64_t a0 = blocks[i].device_addr, a1 = a0 + requests[i].first;
            const uint64_t b0 = blocks[j].device_addr, b1 = b0 + requests[j].first;
            // The half-open ranges [a0, a1) and [b0, b1) are disjoint when one ends before the
            // other starts.
            EXPECT_TRUE(a1 <= b0 || b1 <= a0) << i << " and " << j << " overlap";
        }
    for (auto& b : blocks) EXPECT_EQ(TavxCV_UtilityCmaMemFree(&b), TAVXCV_OK);
}

TEST(TavxMemory, RefusesBadRequestsAndAnExhaustedPool)
{
    grevlin_memblk_t b{};
    EXPECT_EQ(TavxCV_UtilityCmaMemAlloc(0, 1, &b), TAVXCV_E_PARAM);
    // 0x80000000 is refused as a bad size, while 0x7FFFFFFF below is a valid size that the pool
    // cannot hold.
    EXPECT_EQ(TavxCV_UtilityCmaMemAlloc(0x80000000u, 1, &b), TAVXCV_E_PARAM);
    EXPECT_EQ(TavxCV_UtilityCmaMemAlloc(4096, 1, nullptr), TAVXCV_E_PARAM);
    // Each refusal leaves the record empty.
    EXPECT_EQ(b.pBuffer, nullptr);

    // The pool holds 512 MiB of live blocks.
    EXPECT_EQ(TavxCV_UtilityCmaMemAlloc(0x7FFFFFFFu, 0, &b), TAVXCV_E_NOMEM);
    grevlin_memblk_t big{}, more{};
    // With 400 MiB live there is no room for 200 MiB more (600 > 512). Once the 400 MiB block is
    // freed, the 200 MiB fits, so the limit counts live blocks only.
    ASSERT_EQ(TavxCV_UtilityCmaMemAlloc(400u << 20, 0, &big), TAVXCV_OK);
    EXPECT_EQ(TavxCV_UtilityCmaMemAlloc(200u << 20, 0, &more), TAVXCV_E_NOMEM);
    ASSERT_EQ(TavxCV_UtilityCmaMemFree(&big), TAVXCV_OK);
    ASSERT_EQ(TavxCV_UtilityCmaMemAlloc(200u << 20, 0, &more), TAVXCV_OK);
    EXPECT_EQ(TavxCV_UtilityCmaMemFree(&more), TAVXCV_OK);
}

TEST(TavxMemory, FreeFollowsTheDeviceAddressNotTheRecordedSize)
{
    grevlin_memblk_t b{};
    ASSERT_EQ(TavxCV_UtilityCmaMemAlloc(8192, 1, &b), TAVXCV_OK);
    const grevlin_memblk_t original = b;
    b.buffer_size = 64;  // as the runner leaves its descriptor block
    // Free succeeds although the record says 64 bytes, since the registry entry found by the
    // device address decides what is freed.
    ASSERT_EQ(TavxCV_UtilityCmaMemFree(&b), TAVXCV_OK);
    EXPECT_EQ(b.pBuffer, nullptr);
    EXPECT_EQ(b.device_addr, 0u);
    EXPECT_EQ(b.buffer_size, 0u);

    grevlin_memblk_t again = original;
    EXPECT_EQ(TavxCV_UtilityCmaMemFree(&again), TAVXCV_E_BLOCK);       // double free
    EXPECT_EQ(TavxCV_UtilityCmaMemClean(&again), TAVXCV_E_BLOCK);      // freed block
    EXPECT_EQ(TavxCV_UtilityCmaMemInvalid(&again), TAVXCV_E_BLOCK);
    // The free cleared b, so its device address 0 names nothing.
    EXPECT_EQ(TavxCV_UtilityCmaMemFree(&b), TAVXCV_E_BLOCK);           // cleared record
    EXPECT_EQ(TavxCV_UtilityCmaMemFree(nullptr), TAVXCV_E_PARAM);
    EXPECT_EQ(TavxCV_UtilityCmaMemClean(nullptr), TAVXCV_E_PARAM);
    EXPECT_EQ(TavxCV_UtilityCmaMemInvalid(nullptr), TAVXCV_E_PARAM);

    // A record whose CPU mapping does not belong to its device address.
    Block x(4096), y(4096);
    grevlin_memblk_t mixed = x.rec;
    mixed.pBuffer = y.rec.pBuffer;
    // x's device address paired with y's CPU view matches no registry entry as a pair.
    EXPECT_EQ(TavxCV_UtilityCmaMemFree(&mixed), TAVXCV_E_BLOCK);
    EXPECT_EQ(TavxCV_UtilityCmaMemClean(&mixed), TAVXCV_E_BLOCK);
    mixed = x.rec;
    mixed.device_addr += 1;  // inside the block, but not its address
    // Lookup is by exact start address, not by any address inside a block.
    EXPECT_EQ(TavxCV_UtilityCmaMemFree(&mixed), TAVXCV_E_BLOCK);
}

TEST(TavxMemory, DeviceAddressesStayUniqueWhileLive)
{
    std::vector<grevlin_memblk_t> live;
    std::set<uint32_t> seen;
    for (int round = 0; round < 300; ++round) {
        grevlin_memblk_t b{};
        // Sizes range from 1 to 20000 bytes; round 3, for example, asks for 1 + 23757 % 20000 =
        // 3758.
        ASSERT_EQ(TavxCV_UtilityCmaMemAlloc(uint32_t(1 + (round * 7919) % 20000), 1, &b), TAVXCV_OK);
        for (const auto& other : live) ASSERT_NE(other.device_addr, b.device_addr);
        seen.insert(b.device_addr);
        live.push_back(b);
        // At most six blocks stay live: from the seventh round on, the middle one of seven is
        // freed each time.
        if (live.size() > 6) {  // free one from the middle
            ASSERT_EQ(TavxCV_UtilityCmaMemFree(&live[live.size() / 2]), TAVXCV_OK);
            live.erase(live.begin() + long(live.size() / 2));
        }
    }
    // A freed address is not handed out again at once.
    EXPECT_EQ(seen.size(), 300u);
    for (auto& b : live) EXPECT_EQ(TavxCV_UtilityCmaMemFree(&b), TAVXCV_OK);
}

TEST(TavxMemory, CleanAndInvalidateCopyBetweenTheViews)
{
    // Cacheable: the views are separate; copies cover the recorded size, at most the allocation.
    Block b(100);
    std::memset(b.cpu(), 0xAA, 100);
    ASSERT_EQ(b.invalidate(), TAVXCV_OK);  // nothing cleaned: the device's zeros come back
    EXPECT_TRUE(allBytes(b.cpu(), 100, 0));

    std::memset(b.cpu(), 0xAA, 100);
    // With the recorded size at 40, clean copies only the first 40 bytes to the device. The
    // invalidate at full size then brings them back, followed by the device's zeros.
    b.rec.buffer_size = 40;
    ASSERT_EQ(b.clean(), TAVXCV_OK);
    std::memset(b.cpu(), 0x55, 100);
    b.rec.buffer_size = 100;
    ASSERT_EQ(b.invalidate(), TAVXCV_OK);
    EXPECT_TRUE(allBytes(b.cpu(), 40, 0xAA));
    EXPECT_TRUE(allBytes(b.cpu() + 40, 60, 0));

    // A recorded size beyond the allocation copies the allocation only.
    b.rec.buffer_size = 1u << 20;
    std::memset(b.cpu(), 0x11, 100);
    ASSERT_EQ(b.clean(), TAVXCV_OK);
    std::memset(b.cpu(), 0, 100);
    ASSERT_EQ(b.invalidate(), TAVXCV_OK);
    EXPECT_TRUE(allBytes(b.cpu(), 100, 0x11));

    // Not cacheable: one view, so nothing is ever stale.
    Block u(64, 0);
    std::memset(u.cpu(), 0x77, 64);
    ASSERT_EQ(u.invalidate(), TAVXCV_OK);
    EXPECT_TRUE(allBytes(u.cpu(), 64, 0x77));
    // Clean is accepted on such a block as well.
    EXPECT_EQ(u.clean(), TAVXCV_OK);
}

TEST(TavxMemory, RegistryIsSafeAcrossThreads)
{
    // 8 threads each keep 150 blocks, 1200 in all.
    constexpr int kThreads = 8, kBlocks = 150;
    std::vector<std::vector<grevlin_memblk_t>> held(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &held] {
            for (int i = 0; i < kBlocks; ++i) {
                grevlin_memblk_t b{}, scratch{};
                // A failure ends the thread early, which the per-thread count check below reports.
                if (TavxCV_UtilityCmaMemAlloc(uint32_t(64 + i), 1, &b) != TAVXCV_OK) return;
                held[t].push_back(b);
                // A scratch block is allocated and freed each round, so frees run alongside other
                // threads' allocations.
                if (TavxCV_UtilityCmaMemAlloc(4096, 1, &scratch) != TAVXCV_OK) return;
                if (TavxCV_UtilityCmaMemFree(&scratch) != TAVXCV_OK) return;
            }
        });
    for (auto& th : threads) th.join();

    std::set<uint32_t> addresses;
    for (const auto& list : held) {
        ASSERT_EQ(list.size(), size_t(kBlocks));
        for (const auto& b : list) addresses.insert(b.device_addr);
    }
    // All 1200 kept blocks hold distinct device addresses.
    EXPECT_EQ(addresses.size(), size_t(kThreads * kBlocks));

    threads.clear();
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &held, &failures] {
            // Each thread counts its failed frees in its own slot, so the threads share no
            // counter.
            for (auto& b : held[t]) failures[t] += TavxCV_UtilityCmaMemFree(&b) != TAVXCV_OK;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::count(failures.begin(), failures.end(), 0), kThreads);
}
