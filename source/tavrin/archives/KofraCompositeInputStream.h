#pragma once
// A layered stream: a layer string (letters ending in a NUL byte) at the start of its parent,
// then the stored bytes. The layers the letters name are stacked at the first operation, last
// letter first, and every operation goes to the top of that stack.

#include "KofraPartialInputStream.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class cKofraCompositeInputStream : public iKofraInputStream
{
public:
    // The parent is not owned; nothing is read until the first operation.
    explicit cKofraCompositeInputStream(iKofraInputStream& iParent);
    ~cKofraCompositeInputStream() override;

    int64_t getSize() override { return top().getSize(); }
    int64_t getPosition() override { return top().getPosition(); }
    std::wstring getName() override { return top().getName(); }
    int64_t getFilePosition() override { return top().getFilePosition(); }
    void seek(int64_t iPosition) override { top().seek(iPosition); }
    int64_t read(int64_t iCount, void* oBuffer) override { return top().read(iCount, oBuffer); }
    int64_t readAt(int64_t iPosition, int64_t iCount, void* oBuffer) override
    {
        return top().readAt(iPosition, iCount, oBuffer);
    }

    // Longest layer string accepted; real entries use one or two letters.
    static constexpr int kMaxLayerLetters = 16;

private:
    iKofraInputStream& top()
    {
        if (!fBuilt.load(std::memory_order_acquire))
            buildLayers();
        return *fTop;
    }
    void buildLayers();

    iKofraInputStream* fParent;
    std::unique_ptr<cKofraPartialInputStream> fPayload;
    std::vector<std::shared_ptr<iKofraInputStream>> fLayers;
    iKofraInputStream* fTop = nullptr;
    std::atomic<bool> fBuilt{false};
    std::mutex fBuildLock;
};

// The stream of a file entry: a layered stream that also shares ownership of the entry's window.
class cKofraInternalFileInputStream : public cKofraCompositeInputStream
{
public:
    explicit cKofraInternalFileInputStream(std::shared_ptr<cKofraPartialInputStream> iWindow);

private:
    std::shared_ptr<cKofraPartialInputStream> fWindow;
};
