// Devices made of host memory for the v3 GPU path's host side: the fixture pretends that devices with
// given capabilities were found and puts calls into the runtime table that work on host memory and
// log what matters (allocations, copies by kind, synchronisations, events, peer access), so
// placement, dispatch and the matrix-product driver run here without a device. Kernels never run.
#pragma once

#include "cuda/v3-cuda-ops.cuh"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// What a fake event handle points to: cudaEventCreateWithFlags allocates one with new and
// cudaEventDestroy deletes it, so each handle must be destroyed exactly once.
struct v3_fake_event {
    int device;
    int stream; // index among the device's streams, -1 before it is recorded
};

// One logged call. The device is the one current at the time of the call, except for "wait", where
// it is the device of the stream that waits; a and b stay -1 for calls that have nothing to put
// there.
struct v3_fake_log_entry {
    std::string what; // "record", "wait", "enable", "disable", "sync", "d2h", "h2d", "d2d", "peer", "peer3d", ...
    int         device;
    int         a; // event's device, peer device, ...
    int         b; // event's stream, ...
};

// Counters and log of one test; SetUp replaces the whole object, so nothing carries over from the
// test before.
struct v3_fake_device_state {
    int                            current = 0;
    int                            mallocs = 0;
    int                            frees   = 0;
    std::vector<size_t>            malloc_bytes;
    std::vector<v3_fake_log_entry> log;
    int                            events_created = 0;
    int                            events_destroyed = 0;
};

// The fake calls capture nothing, so they reach their state through this function; being a static
// in an inline function, it is the same object in every source file that includes the header.
inline v3_fake_device_state & v3_fake() {
    static v3_fake_device_state state;
    return state;
}

// The streams of fake devices: distinct non-null handles whose (device, index) can be read back.
inline cudaStream_t v3_fake_stream(int device, int is) {
    // Sixteen handles per device: device 2, stream 3 gives 0x1000 + 35 = 0x1023, which reads back
    // as 35 / 16 = 2 and 35 % 16 = 3. An index of 16 or more would read back as a stream of the
    // next device.
    return (cudaStream_t) (uintptr_t) (0x1000 + device * 16 + is);
}
inline int v3_fake_stream_device(cudaStream_t s) { return (int) (((uintptr_t) s - 0x1000) / 16); }
inline int v3_fake_stream_index(cudaStream_t s) { return (int) (((uintptr_t) s - 0x1000) % 16); }

inline const char * v3_kind_name(cudaMemcpyKind kind) {
    switch (kind) {
        case cudaMemcpyHostToDevice: return "h2d";
        case cudaMemcpyDeviceToHost: return "d2h";
        case cudaMemcpyDeviceToDevice: return "d2d";
        default: return "other";
    }
}

// Logs under the current device, so a caller that forgets to switch devices shows up in the entry.
inline void v3_fake_note(const char * what, int a = -1, int b = -1) {
    v3_fake().log.push_back({ what, v3_fake().current, a, b });
}

inline ggml_v3_cuda_calls v3_fake_calls() {
    ggml_v3_cuda_calls c = {};
    c.cudaGetDevice = [](int * d) { *d = v3_fake().current; return cudaSuccess; };
    c.cudaSetDevice = [](int d) { v3_fake().current = d; return cudaSuccess; };
    c.cudaDeviceSynchronize = []() { v3_fake_note("sync"); return cudaSuccess; };
    c.cudaGetLastError = []() { return cudaSuccess; };
    // A request for 0 bytes still allocates one, so the caller gets a pointer it can free, while
    // malloc_bytes keeps the 0 that was asked for.
    c.cudaMalloc = [](void ** p, size_t n) {
        *p = std::malloc(n == 0 ? 1 : n);
        v3_fake().mallocs++;
        v3_fake().malloc_bytes.push_back(n);
        return cudaSuccess;
    };
    c.cudaFree = [](void * p) {
        std::free(p);
        v3_fake().frees++;
        return cudaSuccess;
    };
    c.cudaMemset = [](void * p, int v, size_t n) { std::memset(p, v, n); return cudaSuccess; };
    c.cudaMemcpy = [](void * d, const void * s, size_t n, cudaMemcpyKind k) {
        std::memcpy(d, s, n);
        v3_fake_note(v3_kind_name(k));
        return cudaSuccess;
    };
    // The copy is finished on return and the stream is ignored: missing synchronisation never
    // shows in the data, only in the log.
    c.cudaMemcpyAsync = [](void * d, const void * s, size_t n, cudaMemcpyKind k, cudaStream_t) {
        std::memcpy(d, s, n);
        v3_fake_note(v3_kind_name(k));
        return cudaSuccess;
    };
    // Rows are copied one at a time because the two pitches may differ; bytes between the width
    // and the destination pitch stay untouched. Logged with a suffix, such as "h2d-2d", so it is
    // counted apart from plain copies.
    c.cudaMemcpy2DAsync = [](void * d, size_t dp, const void * s, size_t sp, size_t w, size_t h, cudaMemcpyKind k,
                             cudaStream_t) {
        for (size_t r = 0; r < h; ++r) {
            std::memcpy((char *) d + r * dp, (const char *) s + r * sp, w);
        }
        v3_fake_note((std::string(v3_kind_name(k)) + "-2d").c_str());
        return cudaSuccess;
    };
    // Destination device first, then source, as in the 3D variant below.
    c.cudaMemcpyPeerAsync = [](void * d, int dd, const void * s, int sd, size_t n, cudaStream_t) {
        std::memcpy(d, s, n);
        v3_fake_note("peer", dd, sd);
        return cudaSuccess;
    };
    c.cudaMemcpy3DPeerAsync = [](const cudaMemcpy3DPeerParms * p, cudaStream_t) {
        for (size_t r = 0; r < p->extent.height; ++r) {
            std::memcpy((char *) p->dstPtr.ptr + r * p->dstPtr.pitch, (const char *) p->srcPtr.ptr + r * p->srcPtr.pitch,
                        p->extent.width);
        }
        v3_fake_note("peer3d", p->dstDevice, p->srcDevice);
        return cudaSuccess;
    };
    c.cudaStreamSynchronize = [](cudaStream_t) { v3_fake_note("stream-sync"); return cudaSuccess; };
    c.cudaEventCreateWithFlags = [](cudaEvent_t * e, unsigned int flags) {
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a lambda
        // returning a status cannot do.
        EXPECT_EQ(flags, 0x02u) << "events are created without timing";
        // An event belongs to the device current at its creation, so the caller has to set the
        // device first.
        v3_fake_event * ev = new v3_fake_event{ v3_fake().current, -1 };
        v3_fake().events_created++;
        *e = (cudaEvent_t) ev;
        return cudaSuccess;
    };
    c.cudaEventDestroy = [](cudaEvent_t e) {
        delete (v3_fake_event *) e;
        v3_fake().events_destroyed++;
        return cudaSuccess;
    };
    c.cudaEventRecord = [](cudaEvent_t e, cudaStream_t s) {
        v3_fake_event * ev = (v3_fake_event *) e;
        v3_fake_note("record", ev->device, v3_fake_stream_index(s));
        return cudaSuccess;
    };
    c.cudaStreamWaitEvent = [](cudaStream_t s, cudaEvent_t e, unsigned int) {
        v3_fake_event * ev = (v3_fake_event *) e;
        // Pushed directly instead of through v3_fake_note, because the entry must name the waiting
        // stream's device, not the current one; a is the event's device and b the waiting stream's
        // index.
        v3_fake().log.push_back({ "wait", v3_fake_stream_device(s), ev->device, v3_fake_stream_index(s) });
        return cudaSuccess;
    };
    c.cudaDeviceCanAccessPeer = [](int * can, int, int) { *can = 1; return cudaSuccess; };
    c.cudaDeviceEnablePeerAccess = [](int peer, unsigned int) { v3_fake_note("enable", peer); return cudaSuccess; };
    c.cudaDeviceDisablePeerAccess = [](int peer) { v3_fake_note("disable", peer); return cudaSuccess; };
    return c;
}

// Devices of the given capabilities (cc 100 x major + 10 x minor) behind fake calls for one test;
// everything the path keeps process-wide is put back afterwards.
class V3FakeDevices : public ::testing::Test {
  protected:
    void use_devices(std::vector<int> ccs) {
        std::vector<ggml_v3_cuda_device_caps> caps;
        for (int cc : ccs) {
            caps.push_back({ cc, 48 * 1024, false, 0 });
        }
        ggml_v3_cuda_set_devices_for_host_checks((int) caps.size(), caps.data());
        for (int id = 0; id < (int) ccs.size(); ++id) {
            for (int is = 0; is < GGML_V3_CUDA_MAX_STREAMS; ++is) {
                g_cudaStreams_v3[id][is] = v3_fake_stream(id, is);
            }
        }
        // An even split by default, as discovery would make for equal devices.
        for (int id = 0; id < (int) ccs.size(); ++id) {
            // Each entry is the fraction at which a device's share starts: four devices get 0,
            // 0.25, 0.5 and 0.75. Entries past the last device are left alone.
            g_tensor_split_v3[id] = (float) id / (float) ccs.size();
        }
    }

    void SetUp() override {
        // Everything is saved before the fake table goes in, since TearDown restores from these
        // copies.
        saved_calls_ = g_cuda_calls_v3;
        std::memcpy(saved_split_, g_tensor_split_v3, sizeof(saved_split_));
        saved_main_    = g_main_device_v3;
        saved_mmq_     = g_mul_mat_q_v3;
        saved_scratch_ = g_scratch_size_v3;
        g_cuda_calls_v3 = v3_fake_calls();
        v3_fake()       = v3_fake_device_state{};
    }

    void TearDown() override {
        // A scratch buffer made during the test came from the fake cudaMalloc, so it has to go
        // back through the fake cudaFree, before the saved table is restored at the end.
        if (g_scratch_buffer_v3 != nullptr) {
            g_cuda_calls_v3.cudaFree(g_scratch_buffer_v3);
            g_scratch_buffer_v3 = nullptr;
        }
        g_scratch_size_v3   = saved_scratch_;
        g_scratch_offset_v3 = 0;
        ggml_v3_cuda_set_devices_for_host_checks(0, nullptr);
        for (int id = 0; id < GGML_V3_CUDA_MAX_DEVICES; ++id) {
            for (int is = 0; is < GGML_V3_CUDA_MAX_STREAMS; ++is) {
                g_cudaStreams_v3[id][is] = nullptr;
            }
        }
        std::memcpy(g_tensor_split_v3, saved_split_, sizeof(saved_split_));
        g_main_device_v3 = saved_main_;
        g_mul_mat_q_v3   = saved_mmq_;
        g_cuda_calls_v3  = saved_calls_;
    }

    // Matches the whole name: count("d2h") leaves out "d2h-2d" entries.
    int count(const char * what) const {
        int n = 0;
        for (const v3_fake_log_entry & e : v3_fake().log) {
            n += e.what == what;
        }
        return n;
    }

  private:
    ggml_v3_cuda_calls saved_calls_;
    float              saved_split_[GGML_V3_CUDA_MAX_DEVICES];
    int                saved_main_    = 0;
    bool               saved_mmq_     = false;
    size_t             saved_scratch_ = 0;
};
