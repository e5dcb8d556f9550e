#include "SharedMemoryData.h"

#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/TraceScope.h"

#include <boost/interprocess/exceptions.hpp>

#include <cstring>

cSharedMemoryData::cSharedMemoryData(const std::string& iName, int32_t iSize) : fName(iName)
{
    cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
    trace.beginText("cSharedMemoryData::cSharedMemoryData");
    LOG_DEBUG("cSharedMemoryData: new %s, %d", iName.c_str(), iSize);
    open(iSize > 0);
    LOG_DEBUG("Created shared memory: %s", iName.c_str());
}

void cSharedMemoryData::open(bool iWritable)
{
    std::string error;
    if (!fObject.open(fName, iWritable, error))
        THROW(boost::interprocess::interprocess_exception(error.c_str()));
}

uint8_t* cSharedMemoryData::getData(int32_t iSize)
{
    if (fObject.getMapped() != nullptr)
    {
        if (iSize <= 0 || (fObject.isWritable() && fObject.getMappedSize() >= size_t(iSize)))
            return fObject.getMapped();
        // A writer needs a read-write mapping of its size: start again read-write.
        open(true);
    }
    else if (iSize > 0 && !fObject.isWritable())
        open(true);

    std::string error;
    const int64_t size = fObject.getSize(error);
    if (size < 0)
        THROW(boost::interprocess::interprocess_exception(error.c_str()));
    if (size == 0 && iSize <= 0)
        return nullptr;
    LOG_DEBUG("cSharedMemoryData: getData name: %s, size: %d, iSize %d", fName.c_str(), int(size), iSize);
    if (size < iSize && !fObject.resize(iSize, error))
        THROW(boost::interprocess::interprocess_exception(error.c_str()));
    uint8_t* data = fObject.map(error);
    if (data == nullptr)
        THROW(boost::interprocess::interprocess_exception(error.c_str()));
    if (size == 0)
        data[0] = 0;
    return data;
}

std::string cSharedMemoryData::readText() const
{
    const uint8_t* data = fObject.getMapped();
    if (data == nullptr)
        return {};
    const size_t size = fObject.getMappedSize();
    const void* end = std::memchr(data, 0, size);
    return std::string(reinterpret_cast<const char*>(data),
                       end != nullptr ? static_cast<const uint8_t*>(end) - data : size);
}
