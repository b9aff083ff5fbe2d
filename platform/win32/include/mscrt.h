// The Microsoft C runtime functions of the Win32 stand-in that have no Linux
// counterpart: wide (UTF-16) strings, printf with Microsoft's rules, and the
// path splitter. Formatting follows Microsoft's printf: in a wide format %s
// takes a wide string and %S a narrow one, in a narrow format the other way
// round; %hs and %ls are explicit. No locale is consulted.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#ifndef _TRUNCATE
#define _TRUNCATE (static_cast<std::size_t>(-1))
#endif
#ifndef STRUNCATE
#define STRUNCATE 80
#endif

extern "C" {
std::size_t wcslen16(const char16_t* s);
// Bounded printing. count = _TRUNCATE: output cut to size - 1 characters,
// always terminated, result -1 and errno STRUNCATE when cut. Invalid
// arguments (null buffer or format, size 0) give -1 with errno EINVAL.
int _vsnprintf_s(char* buffer, std::size_t size, std::size_t count, const char* format, va_list args);
int _snprintf_s(char* buffer, std::size_t size, std::size_t count, const char* format, ...);
int _vsnwprintf_s(char16_t* buffer, std::size_t size, std::size_t count, const char16_t* format, va_list args);
int _snwprintf_s(char16_t* buffer, std::size_t size, std::size_t count, const char16_t* format, ...);
// Splits a full path: drive "C:", dir with its leading and trailing "\",
// name, and ext with its dot. Each part buffer may be null (with size 0).
// Opens a file by its Windows path (the path lookup ignores case, as
// Windows does); a folder does not open (EACCES). The share flag is
// accepted but not enforced: the files a program opens here are its own.
#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40
std::FILE* _wfsopen(const char16_t* path, const char16_t* mode, int shareFlag);
std::FILE* _wfopen(const char16_t* path, const char16_t* mode);
// 64-bit file positions.
int _fseeki64(std::FILE* stream, long long offset, int origin);
long long _ftelli64(std::FILE* stream);
int _wsplitpath_s(const char16_t* path, char16_t* drive, std::size_t driveSize, char16_t* dir, std::size_t dirSize,
                  char16_t* fname, std::size_t nameSize, char16_t* ext, std::size_t extSize);
}
