// The kelvane-train command: its refusals, one quick part on drawn faces and
// a network training stopped and taken up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/TempDir.h"

namespace {

// status is the exit code, or -1 when the command could not be started or did not exit normally.
struct Result {
    int status;
    std::string out;
};

Result run(const std::string& args)
{
    // stderr is merged into stdout so out holds messages from both streams. args pass through the
    // shell as they are.
    const std::string cmd = std::string(KELVANE_TRAIN_EXE) + " " + args + " 2>&1";
    Result r{-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[512];
    size_t n;
    // The pipe is read to its end before pclose, so the child never blocks on a full pipe.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int w = pclose(p);
    // A child ended by a signal gives -1 rather than a code.
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    return r;
}

TEST(TrainCli, RefusesBadCommandLines)
{
    fixtures::TempDir dir;
    const std::string out = " --out " + dir.path() + "x";
    struct Case {
        std::string args;
        int status;
    };
    // Malformed or out-of-range options all exit with 2. The last line has well-formed options and
    // expects 1.
    const Case cases[] = {{"", 2},
                          {"shapes", 2},
                          {"shapes" + out + " --threads 0", 2},
                          {"shapes" + out + " --count -3", 2},
                          {"shapes" + out + " --count 12abc", 2},
                          {"shapes" + out + " --epochs 0", 2},
                          {"shapes" + out + " --epochs 1001", 2},
                          {"shapes" + out + " --source photos", 2},
                          {"shapes" + out + " --bogus", 2},
                          {"shapes" + out + " --identity-spread -0.1", 2},
                          {"shapes" + out + " --identity-spread 2", 2},
                          {"shapes" + out + " --identity-spread nan", 2},
                          {"shapes" + out + " --covering-faces 1.5", 2},
                          {"shapes" + out + " --covering-faces -0.2", 2},
                          {"shapes" + out + " --covered-confidence x", 2},
                          {"nonsense --source drawn --count 4 --heldout 2" + out, 1}};
    for (const Case& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    }
}

TEST(TrainCli, WritesTheInitialShapesAndNeedsThemForTheFaceModels)
{
    fixtures::TempDir dir;
    const std::string out = dir.path() + "data";
    // Before shapes has run, training the face model fails with 1, and its output names the
    // missing NN/is.bin.
    Result r = run("face --source drawn --tiny --quiet --count 10 --heldout 4 --out " + out);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("NN/is.bin"), std::string::npos) << r.out;

    r = run("shapes --source drawn --tiny --quiet --count 10 --heldout 4 --out " + out);
    ASSERT_EQ(r.status, 0) << r.out;
    FILE* f = std::fopen((out + "/NN/is.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Three raw int32 values are read in host byte order; only the read count and these values are
    // checked.
    int32_t header[3] = {0, 0, 0};
    EXPECT_EQ(std::fread(header, 4, 3, f), 3u);
    std::fclose(f);
    EXPECT_EQ(header[0], 13);
    EXPECT_EQ(header[1], 61);
    EXPECT_EQ(header[2], 2);
}

// Returns an empty string when the file cannot be opened, so callers check for non-empty before
// comparing.
std::string fileBytes(const std::string& path)
{
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            bytes.append(buf, n);
        std::fclose(f);
    }
    return bytes;
}

// Starts kelvane-train with args (split at spaces) and kills it once the file
// exists; false when it ended or the file did not come within a minute.
bool stopOnceWritten(const std::string& args, const std::string& file)
{
    // Splits at each single space and skips empty pieces, so repeated spaces add no empty
    // arguments. argv points into words, which must live until execv.
    std::vector<std::string> words{KELVANE_TRAIN_EXE};
    for (size_t start = 0; start < args.size();) {
        const size_t space = args.find(' ', start);
        const size_t end = space == std::string::npos ? args.size() : space;
        if (end > start)
            words.push_back(args.substr(start, end - start));
        start = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // In the child, stdout goes to /dev/null. _exit(127) runs only when execv fails, and it
        // skips the parent's exit handlers.
        std::freopen("/dev/null", "w", stdout);
        execv(argv[0], argv.data());
        _exit(127);
    }
    bool written = false;
    // Polls at most 6000 times, 10 ms apart, which is about one minute.
    for (int i = 0; i < 6000 && !written; ++i) {
        // A child that has already ended is reaped here, and the call returns false.
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return false;
        written = access(file.c_str(), F_OK) == 0;
        if (!written)
            usleep(10000);
    }
    kill(pid, SIGKILL);
    // The child is reaped after SIGKILL, so no zombie is left behind.
    waitpid(pid, nullptr, 0);
    return written;
}

TEST(TrainCli, AStoppedNetworkTrainingTakenUpEndsAsAWholeRun)
{
    // The usage text printed for no arguments must list the network trainers; otherwise the test
    // is skipped.
    if (run("").out.find("finder, align") == std::string::npos)
        GTEST_SKIP() << "configure with -DKELVANE_BUILD_NETWORK_TRAINERS=ON";
    fixtures::TempDir dir;
    const std::string args = "align --tiny --threads 2 --epochs 5 --count 60 --heldout 10";
    // The uninterrupted reference run, written to "whole".
    ASSERT_EQ(run(args + " --quiet --out " + dir.path() + "whole").status, 0);

    // Stopped once its first epoch is kept, then run again.
    const std::string checkpoint = dir.path() + "progress";
    ASSERT_TRUE(stopOnceWritten(args + " --quiet --out " + dir.path() + "cut --checkpoint " + checkpoint,
                                checkpoint + "/align-stage1.pt"));
    // Run without --quiet so the output carries the resume message checked below.
    Result r = run(args + " --out " + dir.path() + "cut --checkpoint " + checkpoint);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("taken up from " + checkpoint + "/align-stage1.pt after epoch"), std::string::npos) << r.out;
    // The resumed run must write network files byte for byte equal to the uninterrupted run.
    for (const char* file : {"/NN/onn/d1qy.bin", "/NN/onn/d2.bin"}) {
        const std::string whole = fileBytes(dir.path() + "whole" + file);
        EXPECT_FALSE(whole.empty()) << file;
        EXPECT_TRUE(whole == fileBytes(dir.path() + "cut" + file)) << file;
    }

    // Another recipe starts afresh; a checkpoint that cannot be read stops the run.
    r = run("align --tiny --threads 2 --epochs 5 --count 50 --heldout 10 --out " + dir.path() + "other --checkpoint " +
            checkpoint);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("made with another recipe"), std::string::npos) << r.out;
    {
        // The stage-1 checkpoint is overwritten with text, so the next run with the first recipe
        // must stop with 1.
        FILE* f = std::fopen((checkpoint + "/align-stage1.pt").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("not a checkpoint", f);
        std::fclose(f);
    }
    r = run(args + " --out " + dir.path() + "bad --checkpoint " + checkpoint);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("cannot read the checkpoint"), std::string::npos) << r.out;
}

}  // namespace
