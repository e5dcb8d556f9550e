#pragma once
// One file the sample analyzer visits, and what it learns about it.

#include <cstdint>
#include <string>
#include <vector>

namespace QVR::SampleAnalysis
{
    struct cAnalyzerEntry
    {
        int32_t length = -1;  // -1: to the end of the file
        int32_t offset = 0;
        bool flat = false;    // the domain "sound": files addressed by name alone
        bool scanned = false; // listed by the scan of a domain: a backslash in its path belongs to a name
        std::string path;
        std::string domain;
    };

    struct cAnalyzerSample
    {
        std::string normalizedPath;
        std::string filename;
        std::string domain;
        std::string category;
        int64_t fileModifiedTime = 0;
        int64_t fileAddedTime = 0;
        uint64_t fileSize = 0;
        std::string fileHash;
        std::string unsupported;  // why it was not analysed; empty when it was
        int32_t sampleRate = 0;
        int32_t nChannels = 0;
        std::string format;       // lower-case extension; empty for compressed files
        int32_t offset = 0;       // transient position in frames of the file, from start
        int32_t start = 0;
        int32_t length = 0;
        float lengthMs = 0.0f;
        float centroid = 0.0f;
        float druminess = -1.0f;
        float lateTransient = -1.0f;
        float loudness = 0.0f;
        float peak = 0.0f;
        float onsetTime = 0.0f;
        float transientTime = 0.0f;
        std::vector<float> coords;
        std::string path;
        bool flat = false;
        std::vector<float> features;
        std::vector<float> mono;
        int32_t categoryIndex = 0;
    };
}
