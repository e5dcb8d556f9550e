#pragma once
// Sound files written through libsndfile for the media tests, its folder made first.

#include <sndfile.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace QVR::Test
{
    // Interleaved values into a file; iFormat is libsndfile's format word.
    inline void writeSoundFile(const std::string& iPath, int iFormat, int iChannels, int iRate,
                               const std::vector<float>& iInterleaved)
    {
        std::filesystem::create_directories(std::filesystem::path(iPath).parent_path());
        SF_INFO info{};
        info.channels = iChannels;
        info.samplerate = iRate;
        info.format = iFormat;
        SNDFILE* file = sf_open(iPath.c_str(), SFM_WRITE, &info);
        if (!file)
            throw std::runtime_error(std::string("sf_open: ") + sf_strerror(nullptr));
        sf_writef_float(file, iInterleaved.data(), sf_count_t(iInterleaved.size() / size_t(iChannels)));
        sf_close(file);
    }
}
