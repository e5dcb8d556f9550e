#pragma once
// The drum sampler's RIFF/WAVE reader: parses the header through a byte source at construction and
// delivers the samples as interleaved floats or integers.
//
// WAV files are outside input. Chunk positions are computed in 64 bits, a chunk walk never goes
// past the bytes the source holds (when it knows its size), and the frame count never covers more
// frames than the bytes after the data offset hold, so reads stay inside the file.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

class iQZResourceInputStream;
class cAERawSample;

namespace TeqAudioFiles
{
    // Header failures; does not log.
    class Exception : public std::exception
    {
    public:
        explicit Exception(std::string iMessage) : fMessage(std::move(iMessage)) {}
        Exception(const Exception&) = default;
        const char* what() const noexcept override { return fMessage.c_str(); }

    private:
        std::string fMessage;
    };

    class ByteReader
    {
    public:
        // Copies iSize bytes from byte position iPosition into oDestination; bytes the source does
        // not have are written as zeros. Answers the bytes the source delivered.
        virtual int64_t read(int64_t iPosition, int32_t iSize, void* oDestination) = 0;
        // The source's size in bytes, or -1 when it does not know it.
        virtual int64_t getSize() { return -1; }
        virtual ~ByteReader() = default;
    };

    class AudioReader
    {
    public:
        virtual int32_t getNumFrames() const = 0;
        virtual int32_t getNumChannels() const = 0;
        virtual double getSampleRate() const = 0;
        virtual bool isFloat() const = 0;
        virtual int32_t getBitsPerSample() const = 0;
        // iFrameCount x channels interleaved values. The caller keeps the range inside the file and
        // the destination large enough; a count of 0 or below writes nothing.
        virtual void readFloat(int32_t iStartFrame, int32_t iFrameCount, float* oDestination) = 0;
        virtual void readInt(int32_t iStartFrame, int32_t iFrameCount, int32_t* oDestination) = 0;
        virtual ~AudioReader() = default;
    };

    class AudioReaderCommon : public AudioReader
    {
    };

    class WAVReader : public AudioReaderCommon
    {
    public:
        // Parses the header; throws Exception when the file is not accepted. The byte source must
        // outlive the reader.
        explicit WAVReader(ByteReader* iSource);

        int32_t getNumFrames() const override { return fNumFrames; }
        int32_t getNumChannels() const override { return fNumChannels; }
        double getSampleRate() const override { return fSampleRate; }
        bool isFloat() const override { return fIsFloat != 0; }
        int32_t getBitsPerSample() const override { return fBitsPerSample; }
        void readFloat(int32_t iStartFrame, int32_t iFrameCount, float* oDestination) override;
        void readInt(int32_t iStartFrame, int32_t iFrameCount, int32_t* oDestination) override;

        int32_t getBlockAlign() const { return fBlockAlign; }
        int64_t getDataOffset() const { return fDataOffset; }

    private:
        void parseHeader();
        void parseFormat(int64_t iPayloadPosition, int64_t iPayloadSize);
        int64_t framePosition(int32_t iFrame) const;
        void readIntBlock(int32_t iStartFrame, int32_t iFrameCount, int32_t* oDestination);
        void readFloatBlock(int32_t iStartFrame, int32_t iFrameCount, float* oDestination);

        ByteReader* fSource;
        int32_t fSampleRate = 0;
        int32_t fNumFrames = 0;
        uint8_t fIsFloat = 0;
        uint8_t fByteSwap = 0;
        uint8_t fUnsigned8Bit = 1;
        int16_t fBitsPerSample = 0;
        int16_t fNumChannels = 0;
        int16_t fBlockAlign = 0;
        int64_t fDataOffset = 0;
    };
}

// Bytes in memory as a byte source; the bytes must outlive it.
class cMemoryByteReader : public TeqAudioFiles::ByteReader
{
public:
    cMemoryByteReader(const void* iData, int64_t iSize) : fData(static_cast<const uint8_t*>(iData)), fSize(iSize) {}
    int64_t read(int64_t iPosition, int32_t iSize, void* oDestination) override;
    int64_t getSize() override { return fSize; }

private:
    const uint8_t* fData;
    int64_t fSize;
};

// The frame count this reader gives a WAV file held in memory (only frames whose bytes are
// present), or -1 when it does not accept the file's header. For other decoders of WAV bytes,
// whose headers may claim far more frames than the file holds.
int64_t countPresentWavFrames(const void* iData, int64_t iSize);

// A resource stream as a byte source; the stream must outlive it.
class cInputStreamByteReader : public TeqAudioFiles::ByteReader
{
public:
    explicit cInputStreamByteReader(iQZResourceInputStream* iStream) : fStream(iStream) {}
    int64_t read(int64_t iPosition, int32_t iSize, void* oDestination) override;
    int64_t getSize() override;

private:
    iQZResourceInputStream* fStream;
};

// The whole file as a fully loaded sample; throws xQZException "More than two channels in wav file"
// unless the file has one or two channels.
std::unique_ptr<cAERawSample> readWavSample(TeqAudioFiles::WAVReader& iReader);
