// The waveform's binary archive. Saving goes through boost's own serializers of the member types;
// loading reads the same bytes through stand-ins with the same serialization traits, which bound
// every count by the bytes left in the input before anything is allocated. Archives of the Windows
// program, whose header records a 4-byte long, are read too.

#include "WaveformDrawing.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/basic_archive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/serialization/array.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/level.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/vector.hpp>

#include <cstring>
#include <istream>
#include <iterator>
#include <ostream>
#include <sstream>

namespace WaveformDrawing
{
    namespace
    {
        // The members as saved: boost's serializers of std::array<std::vector<float>, 3>, int32, float.
        struct cSavedForm
        {
            const cWaveformData& fData;
            template <class tArchive>
            void serialize(tArchive& ioArchive, const unsigned int)
            {
                auto& values = const_cast<std::array<std::vector<float>, 3>&>(fData.fValues);
                auto& head = const_cast<int32_t&>(fData.fHead);
                auto& offset = const_cast<float&>(fData.fOffset);
                ioArchive& values;
                ioArchive& head;
                ioArchive& offset;
            }
        };

        // Bytes still unread in the input.
        struct cBudget
        {
            std::istream& fStream;
            std::streamoff fEnd;
            std::streamoff left() const { return fEnd - std::streamoff(fStream.tellg()); }
        };

        void failRead()
        {
            boost::serialization::throw_exception(
                boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
        }

        // Reads what boost writes for a std::vector<float> (an object without class information).
        struct cLoadVector
        {
            std::vector<float>* fVector;
            const cBudget* fBudget;
            template <class tArchive>
            void serialize(tArchive& ioArchive, const unsigned int)
            {
                boost::serialization::collection_size_type count;
                ioArchive >> count;
                if (BOOST_SERIALIZATION_VECTOR_VERSIONED(ioArchive.get_library_version()))
                {
                    unsigned int itemVersion = 0;
                    ioArchive >> itemVersion;
                }
                const std::streamoff left = fBudget->left();
                if (left < 0 || uint64_t(std::size_t(count)) > uint64_t(left) / sizeof(float))
                    failRead();
                fVector->resize(std::size_t(count));
                if (!fVector->empty())
                    ioArchive.load_binary(fVector->data(), fVector->size() * sizeof(float));
            }
        };

        // Reads what boost writes for std::array<std::vector<float>, 3>: a count (at most 3), then the vectors.
        struct cLoadValues
        {
            std::array<std::vector<float>, 3>* fValues;
            const cBudget* fBudget;
            template <class tArchive>
            void serialize(tArchive& ioArchive, const unsigned int)
            {
                boost::serialization::collection_size_type count;
                ioArchive >> count;
                if (std::size_t(count) > fValues->size())
                    boost::serialization::throw_exception(boost::archive::archive_exception(
                        boost::archive::archive_exception::array_size_too_short));
                for (std::size_t i = 0; i < std::size_t(count); ++i)
                {
                    cLoadVector vector{&(*fValues)[i], fBudget};
                    ioArchive >> vector;
                }
            }
        };

        struct cLoadedForm
        {
            cWaveformData* fData;
            const cBudget* fBudget;
            template <class tArchive>
            void serialize(tArchive& ioArchive, const unsigned int)
            {
                cLoadValues values{&fData->fValues, fBudget};
                ioArchive >> values;
                ioArchive >> fData->fHead;
                ioArchive >> fData->fOffset;
            }
        };
    }
}

// The stand-ins carry the traits of what they stand for: the array and the waveform record have
// class information and no tracking, like every class type boost sees by value; a vector of a
// primitive type has neither.
BOOST_CLASS_IMPLEMENTATION(WaveformDrawing::cLoadVector, boost::serialization::object_serializable)
BOOST_CLASS_TRACKING(WaveformDrawing::cLoadVector, boost::serialization::track_never)

namespace WaveformDrawing
{
    void cWaveformData::save(std::ostream& oStream) const
    {
        boost::archive::binary_oarchive archive(oStream);
        const cSavedForm form{*this};
        archive << form;
    }

    namespace
    {
        // The archive's leading signature text as boost writes it (its length, then the text). boost
        // sizes the string it reads from that length, so a damaged length is refused before boost
        // sees it.
        const std::string& signaturePrefix()
        {
            static const std::string sPrefix = [] {
                std::ostringstream out;
                {
                    boost::archive::binary_oarchive archive(out);
                }
                const std::string header = out.str();
                return header.substr(0, sizeof(std::size_t) + std::strlen(boost::archive::BOOST_ARCHIVE_SIGNATURE()));
            }();
            return sPrefix;
        }
    }

    namespace
    {
        // Where the header records the size of a long, or npos when the header is too short to say.
        // After the signature comes the library version, one byte or two as boost's reader takes it,
        // then the sizes of int, long, float and double.
        size_t longSizeIndex(const std::string& iHeader, size_t iVersionAt)
        {
            if (iHeader.size() <= iVersionAt + 1)
                return std::string::npos;
            const int version = static_cast<unsigned char>(iHeader[iVersionAt]);
            size_t width = 2;
            if (version < 6 || (version == 7 && iHeader[iVersionAt + 1] != 0))
                width = 1;
            const size_t at = iVersionAt + width + 1;
            return at < iHeader.size() ? at : std::string::npos;
        }

        void loadArchive(std::istream& iStream, cWaveformData& oLoaded)
        {
            const std::streampos start = iStream.tellg();
            iStream.seekg(0, std::ios::end);
            const std::streamoff end = std::streamoff(iStream.tellg());
            iStream.seekg(start);
            const cBudget budget{iStream, end};
            boost::archive::binary_iarchive archive(iStream);
            cLoadedForm form{&oLoaded, &budget};
            archive >> form;
        }
    }

    void cWaveformData::load(std::istream& iStream)
    {
        const std::streampos start = iStream.tellg();
        const std::string& expected = signaturePrefix();
        std::string header(expected.size() + 8, '\0');
        iStream.read(&header[0], std::streamsize(header.size()));
        header.resize(size_t(iStream.gcount()));
        iStream.clear();
        iStream.seekg(start);
        if (header.size() < expected.size() || header.compare(0, expected.size(), expected) != 0)
            boost::serialization::throw_exception(
                boost::archive::archive_exception(boost::archive::archive_exception::invalid_signature));

        cWaveformData loaded;
        // The Windows program's archives record a 4-byte long. Nothing a waveform holds is a long (the
        // counts are 8-byte size_t in both programs), so such an archive differs from ours only in that
        // header byte, which is read as our own size. Any other size is left for boost to refuse.
        const size_t longAt = longSizeIndex(header, expected.size());
        if (sizeof(long) != 4 && longAt != std::string::npos && header[longAt] == 4)
        {
            std::string bytes{std::istreambuf_iterator<char>(iStream), std::istreambuf_iterator<char>()};
            bytes[longAt] = char(sizeof(long));
            std::istringstream copy(bytes);
            loadArchive(copy, loaded);
            iStream.clear();
            iStream.seekg(start + std::streamoff(copy.tellg()));
        }
        else
            loadArchive(iStream, loaded);
        *this = std::move(loaded);
    }
}
