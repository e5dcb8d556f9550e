#pragma once
// The tensors of our own interpreter of flatbuffer models: float32, int32 and the quantised int8 and
// uint8 element types, dimensions, quantisation parameters, and word-aligned storage that every
// kind of element reads directly.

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
        Int8,
        UInt8,
    };

    inline size_t elementSize(eTensorType iType)
    {
        return iType == eTensorType::Float32 || iType == eTensorType::Int32 ? 4 : 1;
    }

    // real value = scale * (stored value - zero point); one scale and zero point for the whole
    // tensor, or one per index of dimension fDimension (per-channel weights).
    struct cQuantization
    {
        std::vector<float> fScales;
        std::vector<int32_t> fZeroPoints;
        int32_t fDimension = 0;

        bool quantised() const { return !fScales.empty(); }
        bool operator==(const cQuantization& iOther) const
        {
            return fScales == iOther.fScales && fZeroPoints == iOther.fZeroPoints && fDimension == iOther.fDimension;
        }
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

    class cTensor;
    // True when per-tensor, or when the per-channel parameters have one entry per index of their dimension.
    bool channelsMatch(const cTensor& iTensor);

    class cTensor
    {
    public:
        std::string fName;
        eTensorType fType = eTensorType::Float32;
        std::vector<int32_t> fDims;
        bool fConstant = false;  // data from the model file; never written by an operator
        cQuantization fQuantization;

        // The element count of the storage; shapeElements() is that of the dimensions, which the
        // storage matches once tensors are allocated.
        int64_t elements() const { return fElements; }
        int64_t shapeElements() const { return elementCount(fDims); }
        size_t bytes() const { return size_t(fElements) * elementSize(fType); }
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
        int8_t* int8Data() { return fType == eTensorType::Int8 ? reinterpret_cast<int8_t*>(fWords.data()) : nullptr; }
        const int8_t* int8Data() const
        {
            return fType == eTensorType::Int8 ? reinterpret_cast<const int8_t*>(fWords.data()) : nullptr;
        }
        uint8_t* uint8Data() { return fType == eTensorType::UInt8 ? reinterpret_cast<uint8_t*>(fWords.data()) : nullptr; }
        const uint8_t* uint8Data() const
        {
            return fType == eTensorType::UInt8 ? reinterpret_cast<const uint8_t*>(fWords.data()) : nullptr;
        }
        void* rawData() { return fWords.data(); }
        const void* rawData() const { return fWords.data(); }

        // Storage for the current dimensions; values are kept when the count does not change, else zero.
        void resizeStorage(int64_t iElements)
        {
            if (fElements != iElements)
            {
                fElements = iElements;
                fWords.assign((size_t(iElements) * elementSize(fType) + 3) / 4, 0u);
            }
        }

    private:
        std::vector<uint32_t> fWords;
        int64_t fElements = 0;
    };
}
