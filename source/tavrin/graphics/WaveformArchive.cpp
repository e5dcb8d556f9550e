// The waveform's binary archive. Saving goes through boost's own serializers of the member types;
// loading reads the same bytes through stand-ins with the same serialization traits, which bound
// every count by the bytes left in the input before anything is allocated.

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

    void cWaveformData::load(std::istream& iStream)
    {
        const std::streampos start = iStream.tellg();
        {
            const std::string& expected = signaturePrefix();
            std::string prefix(expected.size(), '\0');
            iStream.read(&prefix[0], std::streamsize(prefix.size()));
            if (!iStream || prefix != expected)
                boost::serialization::throw_exception(
                    boost::archive::archive_exception(boost::archive::archive_exception::invalid_signature));
            iStream.seekg(start);
        }
        iStream.seekg(0, std::ios::end);
        const std::streamoff end = std::streamoff(iStream.tellg());
        iStream.seekg(start);
        const cBudget budget{iStream, end};
        cWaveformData loaded;
        {
            boost::archive::binary_iarchive archive(iStream);
            cLoadedForm form{&loaded, &budget};
            archive >> form;
        }
        *this = std::move(loaded);
    }
}
