// Any bytes as an HTTP answer. The first byte chooses the size of the pieces
// the answer arrives in, the second the body limit; the parser must raise
// only its format exception, keep the body within the limit, and keep no
// more than a header block or a chunk-size line (plus one piece) buffered.
#include "http_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::uint64_t limit = data[1] == 0xff ? 64 * 1024 : data[1] * 16u;
    const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);

    wnf::NQ_HttpResponse response;
    response.setBodyLimit(limit);
    std::string buffer;
    bool complete = false;
    try {
        for (std::size_t at = 0; at < input.size(); at += piece) {
            buffer.append(input, at, piece);
            complete = response.parseResponeHeader(buffer);
            if (response.body().size() > limit) std::abort();
            if (buffer.size() > wnf::NQ_HttpResponse::kMaxHeadBytes + piece) std::abort();
            if (complete) {
                // A complete answer with a declared length holds no more than it.
                std::string coding;
                const bool chunked = response.headerValue("Transfer-Encoding", coding) && coding == "chunked";
                if (!chunked && response.contentLength() > 0 &&
                    response.body().size() > static_cast<std::uint64_t>(response.contentLength()))
                    std::abort();
                break;
            }
        }
        // The close: the last parse of what is left.
        if (!complete) response.parseResponeHeader(buffer);
        if (response.body().size() > limit) std::abort();
    } catch (const wnf::NQ_HttpResponse_Exception&) {
    }
    return 0;
}
