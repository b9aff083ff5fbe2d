// File digest through nettle's MD5.
#include "file_digest.h"

#include <windows.h>

#include <nettle/md5.h>

#include <cstdio>
#include <memory>

std::string ComputeFileMd5(const std::u16string& path) {
    // The deleter closes the file on every return path, including the read-error return.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(_wfopen(path.c_str(), u"rb"), &std::fclose);
    if (!file) return {};
    md5_ctx context;
    md5_init(&context);
    unsigned char block[64 * 1024];
    for (;;) {
        const std::size_t n = std::fread(block, 1, sizeof block, file.get());
        if (n > 0) md5_update(&context, n, block);
        // A short read ends the loop at end of file or on an error; ferror below tells the two
        // apart.
        if (n < sizeof block) break;
    }
    if (std::ferror(file.get())) return {};
    unsigned char digest[MD5_DIGEST_SIZE];
    md5_digest(&context, sizeof digest, digest);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        // High nibble first, so each byte gives two digits, for example 0x3f gives "3f".
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 15]);
    }
    return text;
}
