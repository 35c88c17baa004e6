#include <cstdio>
#include <string>

#include "Kelvane.h"

namespace {

const char* const kDefaultConfiguration = "../Samples/data/Facial Features Tracker - Ultra.cfg";
const char* const kDefaultVideo = "../Samples/Tavrenix/data/videos/driver_monitoring_1.mp4";

}  // namespace

int main(int argc, char** argv)
{
    // One status line per frame: each line goes out when it is complete, also
    // into a pipe or a file, and none is lost if the process ends abruptly.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::printf("orlith|SDK Kelvane for Tavrenix\n");

    std::string configuration = kDefaultConfiguration;
    std::string video = kDefaultVideo;
    if (argc < 2) {
        std::printf("No arguments passed. Using default configuration file and video.\n");
    } else if (argc == 2) {
        std::printf("Using default configuration file (\"Ultra.cfg\").\n");
        video = argv[1];
    } else {
        configuration = argv[1];
        video = argv[2];
    }

    return trackFromAVI(configuration, video) ? 0 : 1;
}
