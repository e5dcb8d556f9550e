/*
 * Defines the message texts that the stream and archive code passes to its exceptions, kept in one
 * place so that different layers report the same failure in the same words.
 */
#include "KofraInputStream.h"

namespace Kofra
{
    // The extern declarations in the header give these constants external linkage; without them a
    // namespace-scope const would be private to this source file.
    const char* const kSeekFileUnreachable = "Seek error (file position unreachable)";
    const char* const kSeekUnreachable = "Seek error (position unreachable)";
    const char* const kEndOfFile = "End of file error (trying to read beyond end of file)";
    const char* const kEndOfData = "End of file error (trying to read beyond end of data)";
    const char* const kBadLayerString = "Invalid format (invalid composite stream format)";
    const char* const kCrcError = "CRC error (data is corrupt)";
    const char* const kNoRandomAccess = "Random access not support by stream";
    const char* const kNotKofra = "Invalid format (not Kofra file)";
    const char* const kBadTocSize = "Invalid format (invalid table of contents size)";
    const char* const kBadNameLength = "Invalid format (invalid file name length)";
    const char* const kBadNameText = "Invalid format (invalid UTF characters in file name)";
}
