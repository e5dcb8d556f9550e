#pragma once
// The tensors of our own interpreter of flatbuffer models: 32-bit element types only (float32 and
// int32), dimensions, and storage of 4-byte words that either kind of element reads directly.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Inference
{
    enum class eTensorType
    {
        Float32,
        Int32,
    };

    enum class eStatus
    {
        Ok,
        Error,
    };

    // Largest element count of one tensor: bounds every allocation that a model file's sizes ask for.
    constexpr int64_t kMaxTensorElements = int64_t(1) << 28;
    // Largest element count of all the tensors an interpreter allocates together (2 GiB of 4-byte
    // values), so many tensors each within the limit above cannot add up to more.
    constexpr int64_t kMaxTotalTensorElements = int64_t(1) << 29;

    // The element count of the dimensions, or -1 when a dimension is negative or the count exceeds
    // kMaxTensorElements.
    int64_t elementCount(const std::vector<int32_t>& iDims);

    class cTensor
    {
    public:
        std::string fName;
        eTensorType fType = eTensorType::Float32;
        std::vector<int32_t> fDims;
        bool fConstant = false;  // data from the model file; never written by an operator

        // The element count of the storage; shapeElements() is that of the dimensions, which the
        // storage matches once tensors are allocated.
        int64_t elements() const { return int64_t(fWords.size()); }
        int64_t shapeElements() const { return elementCount(fDims); }
        size_t bytes() const { return fWords.size() * sizeof(uint32_t); }
        // The data as that element type; null when the tensor holds the other type.
        float* floatData() { return fType == eTensorType::Float32 ? reinterpret_cast<float*>(fWords.data()) : nullptr; }
        const float* floatData() const
        {
            return fType == eTensorType::Float32 ? reinterpret_cast<const float*>(fWords.data()) : nullptr;
        }
        int32_t* intData() { return fType == eTensorType::Int32 ? reinterpret_cast<int32_t*>(fWords.data()) : nullptr; }
        const int32_t* intData() const
        {
            return fType == eTensorType::Int32 ? reinterpret_cast<const int32_t*>(fWords.data()) : nullptr;
        }
        void* rawData() { return fWords.data(); }
        const void* rawData() const { return fWords.data(); }

        // Storage for the current dimensions; values are kept when the count does not change, else zero.
        void resizeStorage(int64_t iElements)
        {
            if (int64_t(fWords.size()) != iElements)
                fWords.assign(size_t(iElements), 0u);
        }

    private:
        std::vector<uint32_t> fWords;
    };
}
