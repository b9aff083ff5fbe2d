// Files of the stand-in's C runtime: Windows paths opened on the host.
#include "win32_private.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

using namespace win32impl;

extern "C" {

// A null path or mode, or an empty path, fails with EINVAL before any conversion. The share flag
// is accepted but never used, so every open is shared.
std::FILE* _wfsopen(const char16_t* path, const char16_t* mode, int) {
    if (!path || !mode || !*path) {
        errno = EINVAL;
        return nullptr;
    }
    std::string m;
    // The mode is copied unit by unit into narrow text. Any unit above 0x7F fails with EINVAL, so
    // only ASCII mode letters reach fopen.
    for (const char16_t* c = mode; *c; ++c) {
        if (*c > 0x7F) {
            errno = EINVAL;
            return nullptr;
        }
        m.push_back(static_cast<char>(*c));
    }
    // "t" (text mode) has no meaning here; "b" is the host's default.
    std::string hostMode;
    // For example "rt+" becomes "r+".
    for (char c : m)
        if (c != 't') hostMode.push_back(c);
    const std::string host = HostPath(path);
    // A folder is no file to Windows' C runtime.
    struct stat st {};
    // stat follows links, so a link to a folder is refused too. A path that does not exist falls
    // through, and fopen then reports its own errno.
    if (stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EACCES;
        return nullptr;
    }
    return std::fopen(host.c_str(), hostMode.c_str());
}

// _wfopen is _wfsopen with no sharing restriction.
std::FILE* _wfopen(const char16_t* path, const char16_t* mode) { return _wfsopen(path, mode, _SH_DENYNO); }

// The offset goes straight to fseeko as off_t. origin keeps the C SEEK_* meaning, and the result
// is fseeko's 0 or -1.
int _fseeki64(std::FILE* stream, long long offset, int origin) {
    if (!stream) {
        errno = EINVAL;
        return -1;
    }
    return fseeko(stream, static_cast<off_t>(offset), origin);
}

long long _ftelli64(std::FILE* stream) {
    if (!stream) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<long long>(ftello(stream));
}

namespace {

// Errors with no listed counterpart, such as EACCES, EPERM or EROFS, all become
// ERROR_ACCESS_DENIED.
DWORD ErrorOfErrno(int error) {
    switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    default: return ERROR_ACCESS_DENIED;
    }
}

// The host path of a non-empty Windows path, or 0 with the last error set.
bool HostPathOf(LPCWSTR name, std::string* host) {
    if (!name || !*name) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    *host = HostPath(FromWide(name));
    if (host->empty()) {  // a share or a device: no file of the machine's drives
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

// Only the read-only bit is honoured; other attribute bits are ignored. Setting it clears write
// permission for owner, group and others, but clearing it adds owner write only, so 0664 becomes
// 0444 and then 0644.
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes) {
    std::string host;
    if (!HostPathOf(fileName, &host)) return FALSE;
    struct stat st {};
    if (stat(host.c_str(), &st) != 0) return Fail(ErrorOfErrno(errno));
    // Permission and special bits are kept, and the file type bits are dropped before chmod.
    mode_t mode = st.st_mode & 07777;
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
    if (chmod(host.c_str(), mode) != 0) return Fail(ErrorOfErrno(errno));
    return TRUE;
}

// lstat judges a symbolic link itself, so deleting a link removes the link and not its target, and
// a link to a folder is not refused as a folder.
BOOL DeleteFileW(LPCWSTR fileName) {
    std::string host;
    if (!HostPathOf(fileName, &host)) return FALSE;
    struct stat st {};
    if (lstat(host.c_str(), &st) != 0) return Fail(ErrorOfErrno(errno));
    if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    // Windows refuses to delete a read-only file.
    if ((st.st_mode & 0222) == 0) return Fail(ERROR_ACCESS_DENIED);
    if (unlink(host.c_str()) != 0) return Fail(ErrorOfErrno(errno));
    return TRUE;
}

BOOL MoveFileW(LPCWSTR existingName, LPCWSTR newName) {
    std::string from;
    std::string to;
    if (!HostPathOf(existingName, &from) || !HostPathOf(newName, &to)) return FALSE;
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0) return Fail(ErrorOfErrno(errno));
    // rename would silently replace an existing destination, which this call must refuse. lstat
    // also counts a dangling link at the destination as existing.
    if (lstat(to.c_str(), &st) == 0) return Fail(ERROR_ALREADY_EXISTS);
    if (std::rename(from.c_str(), to.c_str()) != 0) return Fail(ErrorOfErrno(errno));
    return TRUE;
}

// Reports only DIRECTORY or NORMAL, plus READONLY when nobody has a write bit. stat follows links,
// so a link reports its target.
DWORD GetFileAttributesW(LPCWSTR fileName) {
    std::string host;
    if (!HostPathOf(fileName, &host)) return INVALID_FILE_ATTRIBUTES;
    struct stat st {};
    if (stat(host.c_str(), &st) != 0) {
        SetLastError(ErrorOfErrno(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    if ((st.st_mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

}  // extern "C"
