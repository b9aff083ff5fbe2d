// The settings files' bytes and their reading and writing.
#include "settings_files.h"

#include <mscrt.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace faderdeck {

// Copies units up to the first zero; a record with no zero unit gives all 50 units, so the caller
// never reads past the array.
std::u16string DecodeChannelName(const ChannelNameRecord& record) {
    std::u16string name;
    for (char16_t unit : record.units) {
        if (unit == 0) break;
        name.push_back(unit);
    }
    return name;
}

// Keeps at most 49 units of a longer name, so the last of the 50 units stays zero from the
// record's zeroed start and DecodeChannelName always finds an end. A 60-unit name keeps its first
// 49.
ChannelNameRecord EncodeChannelName(const std::u16string& name) {
    ChannelNameRecord record;
    const std::size_t n = std::min<std::size_t>(name.size(), kChannelNameMaxSaved);
    for (std::size_t i = 0; i < n; ++i) record.units[i] = name[i];
    return record;
}

// An emptied name is stored as the cleared mark, not as empty; ChannelNameTooltip turns the mark
// back into no tooltip.
std::u16string ChannelNameAfterEdit(const std::u16string& text) { return text.empty() ? kClearedChannelName : text; }

std::u16string ChannelNameTooltip(const std::u16string& name) {
    return name == kClearedChannelName ? std::u16string() : name;
}

namespace {

// Copies the object's bytes as they are in memory, padding included; the little-endian
// static_assert in the header is what lets these bytes be the file format.
template <class T>
std::vector<std::uint8_t> BytesOf(const T& value) {
    std::vector<std::uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

void NamesFromRecords(const ChannelNameRecord (&records)[kChannelNameCount], ChannelNameTable* names) {
    for (int i = 0; i < kChannelNameCount; ++i) (*names)[i] = DecodeChannelName(records[i]);
}

void RecordsFromNames(const ChannelNameTable& names, ChannelNameRecord (&records)[kChannelNameCount]) {
    for (int i = 0; i < kChannelNameCount; ++i) records[i] = EncodeChannelName(names[i]);
}

// unique_ptr calls this only for a non-null pointer, so fclose never gets null.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opened not shared, as the program's own files are.
File Open(const std::u16string& path, const char16_t* mode) {
    if (path.empty()) return nullptr;
    // _SH_DENYRW makes other opens of the same file fail while this stream is open.
    return File(_wfsopen(path.c_str(), mode, _SH_DENYRW));
}

}  // namespace

bool ParseHardwareSettings(const std::vector<std::uint8_t>& bytes, HardwareSettingsBlock* block) {
    // The size check comes before the copy, so the copy never reads past the vector; on failure
    // `block` is left as it was.
    if (bytes.size() != sizeof(HardwareSettingsBlock)) return false;
    std::memcpy(block, bytes.data(), sizeof(HardwareSettingsBlock));
    return true;
}

bool ParseMixerConfig(const std::vector<std::uint8_t>& bytes, MixerSettingsBlock* block, ChannelNameTable* names) {
    *block = MixerSettingsBlock{};
    // `block` was zeroed above, so a rejected file leaves it zeroed while `names` keeps its old
    // entries.
    if (bytes.size() != sizeof(MixerConfigFile)) return false;
    MixerConfigFile file;
    std::memcpy(&file, bytes.data(), sizeof file);
    *block = file.settings;
    NamesFromRecords(file.names, names);
    return true;
}

bool ParseChannelNames(const std::vector<std::uint8_t>& bytes, ChannelNameTable* names) {
    if (bytes.size() != sizeof(ChannelNameFile)) return false;
    ChannelNameFile file;
    std::memcpy(&file, bytes.data(), sizeof file);
    NamesFromRecords(file.names, names);
    return true;
}

std::vector<std::uint8_t> HardwareSettingsBytes(const HardwareSettingsBlock& block) { return BytesOf(block); }

std::vector<std::uint8_t> MixerConfigBytes(const MixerSettingsBlock& block, const ChannelNameTable& names) {
    MixerConfigFile file;
    file.settings = block;
    RecordsFromNames(names, file.names);
    return BytesOf(file);
}

std::vector<std::uint8_t> ChannelNameBytes(const ChannelNameTable& names) {
    ChannelNameFile file;
    RecordsFromNames(names, file.names);
    return BytesOf(file);
}

std::u16string PathIn(const std::u16string& folder, const char16_t* name) {
    if (folder.empty()) return {};
    std::u16string path = folder;
    // A separator is added only when the folder lacks one: "C:\data" and "cn.chn" give
    // "C:\data\cn.chn", and "C:\data\" gives the same.
    if (path.back() != u'\\' && path.back() != u'/') path.push_back(u'\\');
    return path + name;
}

bool FileExists(const std::u16string& path) {
    if (path.empty()) return false;
    // Opened with _SH_DENYNO so the check does not lock the file; a file held open with denied
    // sharing still reports false.
    File f(_wfsopen(path.c_str(), u"rb", _SH_DENYNO));
    return f != nullptr;
}

bool ReadFileOfSize(const std::u16string& path, std::size_t size, std::vector<std::uint8_t>* bytes) {
    bytes->clear();
    File f = Open(path, u"rb");
    if (!f) return false;
    if (_fseeki64(f.get(), 0, SEEK_END) != 0) return false;
    const long long length = _ftelli64(f.get());
    // The length comes from seeking to the end; a file of another size is rejected before anything
    // is read, and `bytes` stays empty because it was cleared first.
    if (length < 0 || static_cast<unsigned long long>(length) != size) return false;
    if (_fseeki64(f.get(), 0, SEEK_SET) != 0) return false;
    bytes->resize(size);
    // A zero size skips fread and returns an empty vector as success.
    if (size != 0 && std::fread(bytes->data(), 1, size, f.get()) != size) {
        bytes->clear();
        return false;
    }
    return true;
}

bool WriteNewFile(const std::u16string& path, const std::vector<std::uint8_t>& bytes) {
    File f = Open(path, u"wb");
    if (!f) return false;
    // Empty data counts as written whole without calling fwrite.
    bool whole = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
    // The data reaches the file only when the stream lets go of it.
    if (std::fclose(f.release()) != 0) whole = false;
    return whole;
}

WriteResult ReplaceFileContents(const std::u16string& path, const std::vector<std::uint8_t>& bytes) {
    if (path.empty()) return WriteResult::Failed;
    std::vector<std::uint8_t> current;
    // The old file is read at the new size, so a file of another size fails the read and is
    // rewritten; equal bytes leave it untouched.
    if (ReadFileOfSize(path, bytes.size(), &current) && current == bytes) return WriteResult::Unchanged;
    // The temporary file sits in the same folder, so the move below is a rename that swaps the
    // whole file at once.
    const std::u16string temporary = path + u".tmp";
    if (!WriteNewFile(temporary, bytes)) {
        // A partly written temporary file is removed so it does not stay behind.
        DeleteFileW(temporary.c_str());
        return WriteResult::Failed;
    }
    // The target is replaced only after the temporary file was written and closed whole; if the
    // move fails, the old file is unchanged.
    if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(temporary.c_str());
        return WriteResult::Failed;
    }
    return WriteResult::Written;
}

bool ReadConfigFile(const std::u16string& path, MixerSettingsBlock* block, ChannelNameTable* names) {
    *block = MixerSettingsBlock{};
    std::vector<std::uint8_t> bytes;
    if (!ReadFileOfSize(path, sizeof(MixerConfigFile), &bytes)) return false;
    return ParseMixerConfig(bytes, block, names);
}

bool SaveMixerConfigFile(const std::u16string& path, const MixerSettingsBlock& block, const ChannelNameTable& names) {
    // This writes straight to `path`, not through ReplaceFileContents, so a failed write can leave
    // a partial file.
    return WriteNewFile(path, MixerConfigBytes(block, names));
}

bool LoadChannelNames(const std::u16string& folder, ChannelNameTable* names) {
    std::vector<std::uint8_t> bytes;
    if (!ReadFileOfSize(PathIn(folder, kChannelNamesFileName), sizeof(ChannelNameFile), &bytes)) return false;
    return ParseChannelNames(bytes, names);
}

WriteResult SaveChannelNames(const std::u16string& folder, const ChannelNameTable& names) {
    // An empty folder gives an empty path, which ReplaceFileContents reports as Failed.
    return ReplaceFileContents(PathIn(folder, kChannelNamesFileName), ChannelNameBytes(names));
}

bool LoadHardwareSettingsFile(const std::u16string& folder, HardwareSettingsBlock* block) {
    std::vector<std::uint8_t> bytes;
    if (!ReadFileOfSize(PathIn(folder, kHardwareSettingsFileName), sizeof(HardwareSettingsBlock), &bytes))
        return false;
    return ParseHardwareSettings(bytes, block);
}

WriteResult SaveHardwareSettingsFile(const std::u16string& folder, const HardwareSettingsBlock& block) {
    return ReplaceFileContents(PathIn(folder, kHardwareSettingsFileName), HardwareSettingsBytes(block));
}

}  // namespace faderdeck
