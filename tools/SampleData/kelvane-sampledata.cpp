// Writes the sample data set that the default configuration names, and
// short pattern videos that this data set can track.
//
//   kelvane-sampledata data DIR
//       DIR/bdts/... (detector and alignment data) and DIR/NeuralNet.cfg
//   kelvane-sampledata video FILE [FRAMES]
//       a 320 x 240, 25 fps video of a dark square drifting across a light
//       background (MJPG; the extension picks the container)
//
// Everything is fixed: the same command writes the same bytes.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixtures/DetectorDataSet.h"
#include "fixtures/TestVideo.h"

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: kelvane-sampledata data DIR\n"
                 "       kelvane-sampledata video FILE [FRAMES]\n");
    return 2;
}

// The sample data set: every file of the classical path, the pupil network
// and the ear regressions, small models with fixed seeds. The neural path's
// files are left out.
fixtures::DetectorDataSet sampleDataSet()
{
    using fixtures::DetectorFile;
    fixtures::DetectorDataSet set;
    for (DetectorFile f : {DetectorFile::FaceFinderNetwork, DetectorFile::Stage1Network, DetectorFile::Stage2Network,
                           DetectorFile::MeanImage, DetectorFile::StdDevImage, DetectorFile::Landmarks,
                           DetectorFile::InitShape})
        set.missing(f);
    // The regressions place the pupils too, at the eyes' centres: the model
    // fits that start the ear refinement need them.
    set.landmarks.push_back({3, 5, 0.17f, -0.10f});
    set.landmarks.push_back({3, 6, -0.17f, -0.10f});
    set.frontal.stages = 3;
    set.frontal.dy = 0.002f;
    set.frontal.seed = 11;
    set.profile.stages = 3;
    set.profile.dx = 0.002f;
    set.profile.seed = 12;
    set.frontalEar.seed = 13;
    set.profileEar.seed = 14;
    return set;
}

int writeData(const std::string& dir)
{
    const std::string data = sampleDataSet().write(dir, "bdts");
    if (data.empty()) {
        std::fprintf(stderr, "kelvane-sampledata: cannot write the data set into %s\n", dir.c_str());
        return 1;
    }
    std::printf("%s\n", data.c_str());
    return 0;
}

int writeVideo(const std::string& file, int frames)
{
    fixtures::TestVideo video;
    video.width = 320;
    video.height = 240;
    video.frames = frames;
    video.squareSide = 96;
    video.squareStep = 2;
    video.noise = true;
    if (!video.write(file)) {
        std::fprintf(stderr, "kelvane-sampledata: cannot write %s\n", file.c_str());
        return 1;
    }
    std::printf("%s\n", file.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    const std::string command = argv[1];
    if (command == "data" && argc == 3)
        return writeData(argv[2]);
    if (command == "video" && (argc == 3 || argc == 4)) {
        int frames = 50;
        if (argc == 4) {
            char* end = nullptr;
            const long n = std::strtol(argv[3], &end, 10);
            if (end == argv[3] || *end != '\0' || n < 1 || n > 100000)
                return usage();
            frames = static_cast<int>(n);
        }
        return writeVideo(argv[2], frames);
    }
    return usage();
}
