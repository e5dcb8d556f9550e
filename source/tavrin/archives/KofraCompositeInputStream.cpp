/*
 * Turns the letters at the start of an entry into a stack of readers the first time the stream is
 * used. The first call reaches buildLayers, which reads the letters one byte at a time, puts a
 * window over the bytes after them and wraps one layer per letter around it. The finished stack is
 * published through fBuilt, so later calls go straight to the top layer.
 */
#include "KofraCompositeInputStream.h"

#include "KofraCRCInputStream.h"
#include "KofraXOrInputStream.h"
#include "platform/common/Exceptions.h"

#include <string>

cKofraCompositeInputStream::cKofraCompositeInputStream(iKofraInputStream& iParent) : fParent(&iParent) {}

cKofraCompositeInputStream::~cKofraCompositeInputStream()
{
    // Upper layers read through lower ones: release them top first.
    while (!fLayers.empty())
        fLayers.pop_back();
}

void cKofraCompositeInputStream::buildLayers()
{
    // Guarded so that two threads reading one random-access entry may both make the first call.
    std::lock_guard<std::mutex> hold(fBuildLock);
    // Relaxed is enough here because the mutex already orders this load after the store of
    // whichever thread built the stack.
    if (fBuilt.load(std::memory_order_relaxed))
        return;

    fParent->seek(0);
    std::string letters;
    for (;;)
    {
        char letter = 0;
        fParent->read(1, &letter);
        if (letter == 0)
            break;
        // Unknown letters and overlong strings fail here, before the rest of the entry is read.
        if ((letter != 'C' && letter != 'c' && letter != 'x') ||
            letters.size() >= static_cast<size_t>(kMaxLayerLetters))
            THROW(xQZFormatException(Kofra::kBadLayerString));
        letters += letter;
    }

    // The 1 counts the NUL: for "xC" the payload starts at byte 3. Creating the window also seeks
    // the parent there, so the layers are constructed at payload position 0.
    const int64_t start = static_cast<int64_t>(letters.size()) + 1;
    auto payload = std::make_unique<cKofraPartialInputStream>(*fParent, start, fParent->getSize() - start);
    std::vector<std::shared_ptr<iKofraInputStream>> layers;
    iKofraInputStream* top = payload.get();
    try
    {
        // With "xC" the CRC layer goes on the payload and the XOR layer on top, so bytes are
        // checked before they are unscrambled.
        for (auto letter = letters.rbegin(); letter != letters.rend(); ++letter)
        {
            std::shared_ptr<iKofraInputStream> layer;
            if (*letter == 'x')
                layer = std::make_shared<cKofraXOrInputStream>(*top);
            else
                layer = std::make_shared<cKofraCRCInputStream>(*top, *letter == 'C');
            layers.push_back(layer);
            top = layer.get();
        }
    }
    catch (...)
    {
        while (!layers.empty())
            layers.pop_back();
        throw;
    }
    // Members change only once nothing more can throw, so after a failure the next operation
    // starts again from byte 0.
    fPayload = std::move(payload);
    fLayers = std::move(layers);
    fTop = top;
    // The release store pairs with the acquire load in top(): a thread that sees true also sees
    // fTop and the layers.
    fBuilt.store(true, std::memory_order_release);
}

// The base is initialized first, so iWindow is dereferenced before it is moved into fWindow.
cKofraInternalFileInputStream::cKofraInternalFileInputStream(std::shared_ptr<cKofraPartialInputStream> iWindow)
    : cKofraCompositeInputStream(*iWindow), fWindow(std::move(iWindow))
{
}
