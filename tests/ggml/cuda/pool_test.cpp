// The scratch pools' bookkeeping over a fake device: best-fit reuse, eviction and overflow of the
// legacy cache; alignment, growth by whole granules and the last-in first-out rule of the
// virtual-memory stack; and the scoped holder.
#include "common.cuh"

#include <gtest/gtest.h>

#include <map>

namespace {

// Hands out addresses from a counter and remembers what is live.
struct fake_device {
    // The callbacks are plain static functions with no context argument, so they find their device
    // here. It must be set before a pool calls them and stay valid until that pool is destroyed.
    static fake_device * current;

    // It never moves back, so a freed address is not handed out again and a stale pointer cannot
    // pass for a new block.
    uintptr_t                   next = 0x10000;
    std::map<uintptr_t, size_t> live;
    int                         mallocs = 0;
    int                         frees   = 0;
    size_t                      mapped  = 0;
    int                         grows   = 0;
    bool                        released = false;

    static void * malloc(int, size_t size) {
        fake_device & d = *current;
        const uintptr_t p = d.next;
        // The extra 4096 bytes keep blocks apart: after 1280 bytes at 65536 the next block starts
        // at 70912. No memory stands behind these addresses, so they must not be dereferenced.
        d.next += size + 4096;
        d.live[p] = size;
        ++d.mallocs;
        return (void *) p;
    }
    static void free(int, void * ptr, bool, const char *) {
        fake_device & d = *current;
        // erase returns 0 for an unknown or already freed address, so a double free fails here
        // too.
        EXPECT_EQ(d.live.erase((uintptr_t) ptr), 1u) << "freed an address the device never gave";
        ++d.frees;
    }
    static uintptr_t grow(int, uintptr_t base, size_t mapped, size_t size, size_t) {
        fake_device & d = *current;
        // The pool's count of mapped bytes must agree with the device's before each growth.
        EXPECT_EQ(mapped, d.mapped);
        d.mapped += size;
        ++d.grows;
        // A zero base means nothing is reserved yet and yields a fixed address; later growth keeps
        // the base, so blocks already given out do not move.
        return base != 0 ? base : 0x7f0000000000ull;
    }
    static void release(uintptr_t base, size_t mapped, size_t range) {
        fake_device & d = *current;
        EXPECT_EQ(base, 0x7f0000000000ull);
        EXPECT_EQ(mapped, d.mapped);
        // The whole reserved range must be given back, however little of it was mapped.
        EXPECT_EQ(range, ggml_cuda_pool_vmm::CUDA_POOL_VMM_MAX_SIZE);
        d.released = true;
    }
};

fake_device * fake_device::current = nullptr;

const ggml_cuda_pool_memory k_fake_memory = { fake_device::malloc, fake_device::free, fake_device::grow, fake_device::release };

// GoogleTest builds a new fixture for each test, so the counters start from zero.
struct PoolTest : testing::Test {
    fake_device device;
    bool        use_mul_mat_q = false;

    void SetUp() override { fake_device::current = &device; }
};

// 1000 grows to 1050, which takes five units of 256, or 1280; 10000 grows to 10500, which takes 42
// units, or 10752.
TEST_F(PoolTest, LegacyLookAheadIsFivePercentInWhole256ByteUnits) {
    EXPECT_EQ(ggml_cuda_pool_leg::look_ahead_size(1000), 1280u);
    EXPECT_EQ(ggml_cuda_pool_leg::look_ahead_size(1000000), 1050112u);
    EXPECT_EQ(ggml_cuda_pool_leg::look_ahead_size(10000), 10752u);
    EXPECT_EQ(ggml_cuda_pool_leg::look_ahead_size(0), 0u);
}

// The slots are filled by hand, so pool_size has to be set to match. For 2000 bytes the 4096
// buffer is looser than the two of 2048, and slot 1 wins the tie with slot 2.
TEST_F(PoolTest, LegacyReusesTheSmallestFittingBufferLowestSlotFirst) {
    ggml_cuda_pool_leg pool(0, k_fake_memory, use_mul_mat_q);
    pool.buffer_pool[0] = { (void *) 0x1000, 4096 };
    pool.buffer_pool[1] = { (void *) 0x3000, 2048 };
    pool.buffer_pool[2] = { (void *) 0x5000, 2048 };
    pool.pool_size = 4096 + 2048 + 2048;

    size_t actual = 0;
    void * p = pool.alloc(2000, &actual);
    EXPECT_EQ(p, (void *) 0x3000);
    EXPECT_EQ(actual, 2048u);
    EXPECT_EQ(pool.buffer_pool[1].ptr, nullptr);
    // pool_size counts blocks that are out as well as cached ones, so reuse leaves it unchanged.
    EXPECT_EQ(pool.pool_size, 8192u);
    EXPECT_EQ(device.mallocs, 0);

    // Given back, it lands in the first empty slot and is found again.
    pool.free(p, actual);
    EXPECT_EQ(pool.buffer_pool[1].ptr, (void *) 0x3000);
    for (ggml_cuda_pool_leg::ggml_cuda_buffer & b : pool.buffer_pool) {
        b = {}; // not the fake device's: keep them from its free
    }
    // The destructor asserts that this is zero once the cached buffers are gone, so clearing the
    // slots alone would abort.
    pool.pool_size = 0;
}

// The cached 8192 bytes cannot serve 10000, so the second request is a miss. With the flag off the
// cached buffer is freed and 10752 bytes remain; with it on both stay, 18944 in total.
TEST_F(PoolTest, LegacyMissEvictsTheLargestUnlessQuantisedKernelsAreOn) {
    for (bool mmq : { false, true }) {
        // Declared before the pool so that it outlives it: the pool's destructor still frees
        // through this device.
        fake_device fresh;
        fake_device::current = &fresh;
        use_mul_mat_q = mmq;
        ggml_cuda_pool_leg pool(0, k_fake_memory, use_mul_mat_q);

        size_t cached_size = 0;
        // The division gives 7801, whose five percent margin rounds up to 32 units of 256.
        void * cached = pool.alloc(8192 * 100 / 105, &cached_size); // a look-ahead of 8192 bytes
        pool.free(cached, cached_size);
        const size_t before = pool.pool_size;

        size_t actual = 0;
        void * p = pool.alloc(10000, &actual);
        EXPECT_EQ(actual, 10752u);
        EXPECT_EQ(fresh.frees, mmq ? 0 : 1) << "mmq " << mmq;
        EXPECT_EQ(pool.pool_size, mmq ? before + 10752 : 10752) << "mmq " << mmq;
        pool.free(p, actual);
    }
}

TEST_F(PoolTest, LegacyOverflowReleasesTheBlockAndDestructionReturnsEverything) {
    {
        // The inner scope destroys the pool before the live map is checked.
        ggml_cuda_pool_leg pool(0, k_fake_memory, use_mul_mat_q);
        use_mul_mat_q = true; // keep every miss from evicting, so 257 blocks are live at once
        std::vector<std::pair<void *, size_t>> blocks;
        for (int i = 0; i < ggml_cuda_pool_leg::MAX_CUDA_BUFFERS + 1; ++i) {
            size_t actual = 0;
            void * p = pool.alloc(256, &actual);
            blocks.emplace_back(p, actual);
        }
        EXPECT_EQ(pool.pool_size, 257u * 512); // 256 bytes look ahead to 512
        for (const auto & b : blocks) {
            pool.free(b.first, b.second);
        }
        // The 257th had no slot: it went back to the device.
        EXPECT_EQ(device.frees, 1);
        EXPECT_EQ(pool.pool_size, 256u * 512);
    }
    // One block went back on overflow and the destructor returned the 256 cached ones.
    EXPECT_TRUE(device.live.empty());
}

// The block is still out when the scope closes, so its 256 bytes remain in pool_size and the
// destructor aborts the child process.
TEST_F(PoolTest, LegacyDestructionWithABlockOutAsserts) {
    EXPECT_DEATH(
        {
            ggml_cuda_pool_leg pool(0, k_fake_memory, use_mul_mat_q);
            size_t actual = 0;
            pool.alloc(100, &actual);
        },
        "pool_size == 0");
}

// Requests of 1, 100 and 28 bytes each take 128. They are freed last to first, as the stack
// requires.
TEST_F(PoolTest, VmmAlignsEveryBlockTo128Bytes) {
    ggml_cuda_pool_vmm pool(0, 2 << 20, k_fake_memory);
    size_t a_size = 0, b_size = 0, c_size = 0;
    char * a = (char *) pool.alloc(1, &a_size);
    char * b = (char *) pool.alloc(100, &b_size);
    char * c = (char *) pool.alloc(28, &c_size);
    EXPECT_EQ(a_size, 128u);
    EXPECT_EQ(b - a, 128);
    EXPECT_EQ(c - b, 128);
    pool.free(c, c_size);
    pool.free(b, b_size);
    pool.free(a, a_size);
    EXPECT_EQ(pool.pool_used, 0u);
}

TEST_F(PoolTest, VmmMapsOnlyTheMissingGranules) {
    // The arguments are the request, the bytes mapped, the bytes used and the granule. With 4 MiB
    // mapped and 3 used, 1 MiB fits, while 2 MiB lacks 1 and maps a whole granule of 2.
    EXPECT_EQ(ggml_cuda_pool_vmm::grow_size(3 << 20, 0, 0, 2 << 20), (size_t) 4 << 20);
    EXPECT_EQ(ggml_cuda_pool_vmm::grow_size(1 << 20, 4 << 20, 3 << 20, 2 << 20), 0u);
    EXPECT_EQ(ggml_cuda_pool_vmm::grow_size(2 << 20, 4 << 20, 3 << 20, 2 << 20), (size_t) 2 << 20);
    {
        ggml_cuda_pool_vmm pool(0, 2 << 20, k_fake_memory);
        size_t s3 = 0, s1 = 0;
        void * p3 = pool.alloc(3 << 20, &s3);
        EXPECT_EQ(device.mapped, (size_t) 4 << 20);
        void * p1 = pool.alloc(1 << 20, &s1);
        EXPECT_EQ(device.grows, 1);
        pool.free(p1, s1);
        pool.free(p3, s3);
        // The mapped part stays for the next operation.
        void * again = pool.alloc(4 << 20, &s3);
        // Both blocks were returned, so 4 MiB fits exactly in what is already mapped.
        EXPECT_EQ(device.grows, 1);
        pool.free(again, s3);
    }
    EXPECT_TRUE(device.released);
}

// With b still on top, taking 256 from the 512 bytes in use points at b, not a, so the return of a
// is refused.
void return_out_of_order() {
    ggml_cuda_pool_vmm pool(0, 2 << 20, k_fake_memory);
    size_t sa = 0;
    size_t sb = 0;
    void * a = pool.alloc(256, &sa);
    pool.alloc(256, &sb);
    pool.free(a, sa);
}

// One byte above the limit on an empty pool is enough to trip the range check.
void grow_beyond_range() {
    ggml_cuda_pool_vmm pool(0, 2 << 20, k_fake_memory);
    size_t s = 0;
    pool.alloc(ggml_cuda_pool_vmm::CUDA_POOL_VMM_MAX_SIZE + 1, &s);
}

TEST_F(PoolTest, VmmRefusesOutOfOrderReturnAndGrowthBeyondItsRange) {
    EXPECT_DEATH(return_out_of_order(), "ptr == \\(void \\*\\) \\(pool_addr \\+ pool_used\\)");
    EXPECT_DEATH(grow_beyond_range(), "pool_size \\+ reserve_size <= CUDA_POOL_VMM_MAX_SIZE");
}

// Locals are destroyed in reverse order of declaration, so y gives its block back before x, which
// is the order the stack demands. A holder built from the pool alone takes no space until alloc;
// 300 bytes then round up to 384.
TEST_F(PoolTest, HoldersReturnTheirBlocksInReverseOrder) {
    ggml_cuda_pool_vmm pool(0, 2 << 20, k_fake_memory);
    {
        ggml_cuda_pool_alloc<float> x(pool, 1000);
        ggml_cuda_pool_alloc<int8_t> y(pool);
        EXPECT_EQ(y.get(), nullptr);
        y.alloc(300);
        EXPECT_EQ((char *) y.get() - (char *) x.get(), 4096); // 4000 bytes rounded up
        EXPECT_EQ(pool.pool_used, 4096u + 384);
    }
    EXPECT_EQ(pool.pool_used, 0u);

    // A default-constructed holder has no pool to allocate from.
    ggml_cuda_pool_alloc<float> empty;
    EXPECT_DEATH(empty.alloc(4), "pool != nullptr");
    // A holder owns one block at a time, so a second alloc is refused while the first is held.
    ggml_cuda_pool_alloc<float> twice(pool, 4);
    EXPECT_DEATH(twice.alloc(4), "ptr == nullptr");
}

} // namespace
