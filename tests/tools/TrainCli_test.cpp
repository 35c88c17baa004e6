// The kelvane-train command: its refusals and one quick part on drawn faces.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fixtures/TempDir.h"

namespace {

struct Result {
    int status;
    std::string out;
};

Result run(const std::string& args)
{
    const std::string cmd = std::string(KELVANE_TRAIN_EXE) + " " + args + " 2>&1";
    Result r{-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int w = pclose(p);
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
    Result r = run("face --source drawn --tiny --quiet --count 10 --heldout 4 --out " + out);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("NN/is.bin"), std::string::npos) << r.out;

    r = run("shapes --source drawn --tiny --quiet --count 10 --heldout 4 --out " + out);
    ASSERT_EQ(r.status, 0) << r.out;
    FILE* f = std::fopen((out + "/NN/is.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    int32_t header[3] = {0, 0, 0};
    EXPECT_EQ(std::fread(header, 4, 3, f), 3u);
    std::fclose(f);
    EXPECT_EQ(header[0], 13);
    EXPECT_EQ(header[1], 61);
    EXPECT_EQ(header[2], 2);
}

}  // namespace
