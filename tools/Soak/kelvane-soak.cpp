// The long-run check of the tracker: one tracker driven through a generated
// plan of frames (targets appearing, moving and leaving, several at once,
// several frame sizes, formats and row strides), settings changes through the
// settings exchange, resets, stops, IPD changes and invalid frames. Prints
// what the tracker reported and the heap in use after the plan's first
// baseline run and after the same run again at its end.
//
//   kelvane-soak [--targets squares|faces|mixed] [--quiet] [--heap-profile] FRAMES SEED [CONFIGURATION]
//
// The configuration defaults to the shipped one of the source tree. --quiet
// leaves out the progress lines; --heap-profile prints the live heap by
// allocation site at both measurements (sanitizer build), to find what grew.
// Exit status 0 when every check held; 1 when no face was ever tracked (OK),
// the heap in use grew, or a status broke the tracker's rules; 2 for a usage
// error.

#include "FaceData.h"
#include "OrlithSettings.h"
#include "OrlithTracker.h"
#include "Soak/SoakPlan.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KELVANE_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVANE_SOAK_ASAN 1
#endif
#endif

#ifdef KELVANE_SOAK_ASAN
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// The sanitizer runtime's entries; GCC ships no header for them.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
extern "C" void __sanitizer_print_memory_profile(size_t top_percent, size_t max_number_of_contexts);
#endif
#else
#include <malloc.h>
#endif

#ifndef KELVANE_SOURCE_DIR
#define KELVANE_SOURCE_DIR "."
#endif

namespace {

using OrlithSDK::FaceData;
using OrlithSDK::OrlithSettings;
using OrlithSDK::OrlithTracker;

// Bytes the program holds on the heap now.
size_t heapInUse()
{
#ifdef KELVANE_SOAK_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    // Blocks served by mmap (large images) are not in uordblks.
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// Without the sanitizer the figure is glibc's, which counts per-thread arenas
// and caches and moves large blocks between mmap and the heap as its mmap
// threshold adapts. One arena and a fixed threshold keep the two figures
// comparable; the per-thread caches can only be switched off from the
// environment (GLIBC_TUNABLES=glibc.malloc.tcache_count=0), which the
// program asks for.
void settleAllocator()
{
#ifndef KELVANE_SOAK_ASAN
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (!tunables || !std::strstr(tunables, "glibc.malloc.tcache_count=0"))
        std::printf("kelvane-soak: note: without GLIBC_TUNABLES=glibc.malloc.tcache_count=0 the heap figures "
                    "include glibc's per-thread caches and may differ by a few kilobytes\n");
#endif
}

// The live heap by allocation site, on standard error (sanitizer build only).
void printHeapProfile(const char* when)
{
    std::fflush(stdout);
    std::fprintf(stderr, "kelvane-soak: heap profile %s\n", when);
#ifdef KELVANE_SOAK_ASAN
    __sanitizer_print_memory_profile(100, 1000000);
#else
    std::fprintf(stderr, "kelvane-soak: heap profiles need the sanitizer build\n");
#endif
}

// Threads and the heap. glibc keeps the stacks of finished threads for reuse
// (up to 40 MiB of them), each with its thread-local storage vector on the
// heap, and OpenCV starts the threads of its worker pool when work first
// needs them. Neither is the tracker's memory: before each measurement the
// stack cache is filled to its limit, and before the run the pool is given
// work for all of its threads.
void fillThreadCache()
{
    const int threads = 16;  // 16 default 8 MiB stacks are more than the cache keeps
    std::atomic<int> running{0};
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k)
        pool.emplace_back([&running] {
            ++running;
            while (running.load() < threads)
                std::this_thread::yield();
        });
    for (std::thread& t : pool)
        t.join();
}

void startWorkerPool()
{
    cv::parallel_for_(cv::Range(0, 4 * std::max(cv::getNumThreads(), 1)),
                      [](const cv::Range&) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
}

const char* const kStatusNames[4] = {"OFF", "OK", "RECOVERING", "INIT"};

struct Tally {
    long validFrames = 0;
    long invalidFrames[int(soak::Invalid::Count)] = {};
    long statuses[4] = {};            // face slots of valid frames, by status
    long transitions[4][4] = {};      // per face slot, from one valid frame to the next
    long framesWithOk = 0;
    long framesWithSeveralOk = 0;
    int mostOk = 0;
    long settingsApplied[int(soak::Setting::Count)] = {};
    long settingsRefused = 0;
    long resets = 0, stops = 0, ipdTaken = 0, ipdRefused = 0;
    long ruleBreaks = 0;
};

int usage()
{
    std::fprintf(stderr,
                 "usage: kelvane-soak [--targets squares|faces|mixed] [--quiet] [--heap-profile] FRAMES SEED\n"
                 "                    [CONFIGURATION]\n"
                 "       FRAMES at least %d\n",
                 soak::kMinFrames);
    return 2;
}

bool parseNumber(const char* text, long long lo, long long hi, long long& out)
{
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

class Soak {
public:
    Soak(const std::string& cfg, const soak::PlanOptions& options, bool quiet, bool heapProfile)
        : cfgPath(cfg), opt(options), quiet(quiet), heapProfile(heapProfile), configured(cfg.c_str()),
          maker(options.seed)
    {
    }

    int run()
    {
        settleAllocator();
        const std::vector<soak::FrameSpec> plan = soak::makePlan(opt);
        std::printf("kelvane-soak: %zu frames, seed %llu, configuration %s\n", plan.size(),
                    (unsigned long long)opt.seed, cfgPath.c_str());
        std::fflush(stdout);
        const auto start = std::chrono::steady_clock::now();
        maker.warmUp(plan);
        startWorkerPool();

        OrlithTracker tracker(cfgPath.c_str());
        // One record per face the tracker can follow: the plan asks for up to
        // all of them.
        std::vector<FaceData> out(OrlithTracker::kMaxFaces);
        std::vector<int> previous(OrlithTracker::kMaxFaces, -1);
        size_t heapAfterBaseline = 0;

        for (size_t i = 0; i < plan.size(); ++i) {
            const soak::FrameSpec& f = plan[i];
            for (const soak::Event& e : f.events)
                apply(tracker, e);
            track(tracker, f, int(i), out.data(), previous);
            if (int(i) == soak::kBaselineRun - 1)
                heapAfterBaseline = settledHeap(out, "after the first baseline run");
            if (!quiet && (i + 1) % 1000 == 0) {
                std::printf("kelvane-soak: frame %zu, OK %ld, RECOVERING %ld, INIT %ld, heap %zu bytes\n", i + 1,
                            tally.statuses[1], tally.statuses[2], tally.statuses[3], heapInUse());
                std::fflush(stdout);
            }
        }
        const size_t heapAtEnd = settledHeap(out, "at the end");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return report(plan.size(), heapAfterBaseline, heapAtEnd, seconds);
    }

private:
    void apply(OrlithTracker& tracker, const soak::Event& e)
    {
        switch (e.kind) {
        case soak::EventKind::ChangeSetting: {
            bool taken = true;
            if (e.setting == soak::Setting::ConfigurationFile) {
                tracker.setTrackerConfiguration(cfgPath.c_str(), e.variant == 0, false);
            } else {
                OrlithSettings s = tracker.getTrackerConfiguration();
                taken = soak::applySetting(e.setting, e.variant, configured, s);
                tracker.setTrackerConfiguration(s);
            }
            ++tally.settingsApplied[int(e.setting)];
            if (!taken) {
                ++tally.settingsRefused;
                std::printf("kelvane-soak: setting refused: %s (variant %d)\n", soak::settingName(e.setting),
                            e.variant);
            }
            break;
        }
        case soak::EventKind::Reset:
            tracker.reset();
            ++tally.resets;
            break;
        case soak::EventKind::Stop:
            tracker.stop();
            ++tally.stops;
            break;
        case soak::EventKind::SetIpd:
            ++(tracker.setIPD(e.ipd) ? tally.ipdTaken : tally.ipdRefused);
            break;
        }
    }

    void ruleBroken(int frame, const char* what, int face, int status)
    {
        if (tally.ruleBreaks++ < 20)
            std::printf("kelvane-soak: frame %d, face %d: %s (status %d)\n", frame, face, what, status);
    }

    void track(OrlithTracker& tracker, const soak::FrameSpec& f, int index, FaceData* out,
               std::vector<int>& previous)
    {
        const bool valid = f.invalid == soak::Invalid::None;
        // Invalid frames get a buffer far smaller than what they claim: a
        // tracker that read it would be caught.
        std::vector<unsigned char> bytes =
            valid ? maker.pixels(f, soak::pictureIndex(f, index)) : std::vector<unsigned char>(64, 0x80);
        const char* pixels =
            f.invalid == soak::Invalid::NullPixels ? nullptr : reinterpret_cast<const char*>(bytes.data());
        const int* status =
            tracker.track(f.width, f.height, pixels, out, f.format, f.origin, f.widthStep, f.timeStamp, f.maxFaces);

        const int faces = OrlithTracker::clampFaceCount(f.maxFaces);
        if (!valid) {
            ++tally.invalidFrames[int(f.invalid)];
            for (int k = 0; k < OrlithTracker::kMaxFaces; ++k)
                if (status[k] != 0)
                    ruleBroken(index, "not OFF after an invalid frame", k, status[k]);
            std::fill(previous.begin(), previous.end(), -1);
            return;
        }
        ++tally.validFrames;
        int ok = 0;
        for (int k = 0; k < OrlithTracker::kMaxFaces; ++k) {
            const int s = status[k];
            if (s < 0 || s > 3) {
                ruleBroken(index, "status out of range", k, s);
                continue;
            }
            if (k >= faces) {
                if (s != 0)
                    ruleBroken(index, "status beyond the faces asked for", k, s);
                continue;
            }
            ++tally.statuses[s];
            ok += s == 1;
            if (previous[size_t(k)] >= 0)
                ++tally.transitions[previous[size_t(k)]][s];
            previous[size_t(k)] = s;
        }
        for (int k = faces; k < OrlithTracker::kMaxFaces; ++k)
            previous[size_t(k)] = -1;
        tally.framesWithOk += ok > 0;
        tally.framesWithSeveralOk += ok > 1;
        tally.mostOk = std::max(tally.mostOk, ok);
    }

    // The heap with the program's own varying parts released (rendered faces
    // and the arrays of the caller's result records, which the tracker
    // allocates again at its next fill) and the stack cache full.
    size_t settledHeap(std::vector<FaceData>& out, const char* when)
    {
        maker.clear();
        for (FaceData& d : out)
            d.reinit();
        fillThreadCache();
        if (heapProfile)
            printHeapProfile(when);
        return heapInUse();
    }

    int report(size_t frames, size_t heapAfterBaseline, size_t heapAtEnd, double seconds)
    {
        long invalid = 0;
        for (long n : tally.invalidFrames)
            invalid += n;
        std::printf("frames: %zu (%ld valid, %ld invalid:", frames, tally.validFrames, invalid);
        for (int k = 1; k < int(soak::Invalid::Count); ++k)
            std::printf("%s %s %ld", k > 1 ? "," : "", soak::invalidName(soak::Invalid(k)), tally.invalidFrames[k]);
        std::printf(")\n");
        long changes = 0;
        for (long n : tally.settingsApplied)
            changes += n;
        std::printf("events: %ld settings changes (%ld refused), %ld resets, %ld stops, %ld IPD changes (%ld refused)\n",
                    changes, tally.settingsRefused, tally.resets, tally.stops, tally.ipdTaken + tally.ipdRefused,
                    tally.ipdRefused);
        std::printf("face statuses in valid frames:");
        for (int s = 0; s < 4; ++s)
            std::printf(" %s %ld", kStatusNames[s], tally.statuses[s]);
        std::printf("\nframes with a face OK: %ld, with several: %ld, most at once: %d\n", tally.framesWithOk,
                    tally.framesWithSeveralOk, tally.mostOk);
        std::printf("status changes:");
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                if (a != b && tally.transitions[a][b])
                    std::printf(" %s->%s %ld", kStatusNames[a], kStatusNames[b], tally.transitions[a][b]);
        std::printf("\nheap in use: %zu bytes after frame %d, %zu bytes at the end (%+lld)\n", heapAfterBaseline,
                    soak::kBaselineRun, heapAtEnd, (long long)heapAtEnd - (long long)heapAfterBaseline);
        std::printf("time: %.1f s (%.1f ms per frame)\n", seconds, 1000.0 * seconds / double(frames));

        bool pass = true;
        if (tally.statuses[1] == 0) {
            std::printf("FAIL: no face was ever tracked (no OK status)\n");
            pass = false;
        }
        if (heapAtEnd > heapAfterBaseline) {
            std::printf("FAIL: the heap in use grew by %zu bytes\n", heapAtEnd - heapAfterBaseline);
            pass = false;
        }
        if (tally.ruleBreaks > 0) {
            std::printf("FAIL: %ld statuses broke the tracker's rules\n", tally.ruleBreaks);
            pass = false;
        }
        std::printf("%s\n", pass ? "PASS" : "FAIL");
        return pass ? 0 : 1;
    }

    std::string cfgPath;
    soak::PlanOptions opt;
    bool quiet;
    bool heapProfile;
    OrlithSettings configured;
    soak::FrameMaker maker;
    Tally tally;
};

}  // namespace

int main(int argc, char** argv)
{
    soak::PlanOptions options;
    bool quiet = false, heapProfile = false;
    std::vector<const char*> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quiet") == 0) {
            quiet = true;
        } else if (std::strcmp(argv[i], "--heap-profile") == 0) {
            heapProfile = true;
        } else if (std::strcmp(argv[i], "--targets") == 0 && i + 1 < argc) {
            const std::string mix = argv[++i];
            if (mix == "squares")
                options.mix = soak::TargetMix::Squares;
            else if (mix == "faces")
                options.mix = soak::TargetMix::Faces;
            else if (mix == "mixed")
                options.mix = soak::TargetMix::Mixed;
            else
                return usage();
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return usage();
        } else {
            args.push_back(argv[i]);
        }
    }
    if (args.size() < 2 || args.size() > 3)
        return usage();
    long long frames = 0, seed = 0;
    if (!parseNumber(args[0], soak::kMinFrames, 10000000, frames) ||
        !parseNumber(args[1], 0, std::numeric_limits<long long>::max(), seed))
        return usage();
    options.frames = int(frames);
    options.seed = uint64_t(seed);
    const std::string cfg =
        args.size() == 3 ? args[2] : KELVANE_SOURCE_DIR "/Samples/data/Facial Features Tracker - Ultra.cfg";
    if (FILE* f = std::fopen(cfg.c_str(), "rb")) {
        std::fclose(f);
    } else {
        std::fprintf(stderr, "kelvane-soak: cannot open the configuration %s\n", cfg.c_str());
        return 2;
    }
    return Soak(cfg, options, quiet, heapProfile).run();
}
