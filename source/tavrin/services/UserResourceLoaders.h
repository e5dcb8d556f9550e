#pragma once
// The loaders of the user-resource cache (bitmap 'A', font 'B', sample 'C') and the bitmap
// processor behind the letters 'a' to 'f'.

#include "UserResourceCache.h"
#include "tavrin/audiosample/AudioSample.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A decoded sample as a user resource.
class cTavrinSampleData : public iUserResourceBase, public QVR::cAudioSample
{
public:
    explicit cTavrinSampleData(QVR::cAudioSample&& iSample) : QVR::cAudioSample(std::move(iSample)) {}
};

// Resizes the tables to 3 loaders and 6 processors and fills them.
void registerUserResourceLoaders(std::vector<tUserResourceLoader>& ioLoaders,
                                 std::vector<tUserResourceProcessor>& ioProcessors);

std::shared_ptr<iUserResourceBase> loadBitmapResource(const std::shared_ptr<iQZResourceInputStream>& iStream,
                                                      const std::string& iPath, const std::string& iExtra,
                                                      int64_t& oSize);
std::shared_ptr<iUserResourceBase> loadFontResource(const std::shared_ptr<iQZResourceInputStream>& iStream,
                                                    const std::string& iPath, const std::string& iExtra,
                                                    int64_t& oSize);
std::shared_ptr<iUserResourceBase> loadSampleResource(const std::shared_ptr<iQZResourceInputStream>& iStream,
                                                      const std::string& iPath, const std::string& iExtra,
                                                      int64_t& oSize);
// Throws std::runtime_error when the source cannot be loaded, is no bitmap, has no pixels, or the
// result would exceed the bitmap pixel limit.
std::shared_ptr<iUserResourceBase> tavrinProcessBitmap(iTavrinGlobals& iGlobals, const std::string& iKey, int iIndex,
                                                       int64_t& oSize);

// Bytes of every bitmap decoded from a file in this process; only ever grows.
int64_t getDecodedBitmapBytes();
