// Process-wide state of the ASIO driver library, filled when the library is
// attached (DllMain) and read-only afterwards: the library's "custom.ini",
// its module handle and the file name ("name.ext") of the host program.
// A program that links the driver object directly fills it itself.
#pragma once

#include <windows.h>

#include "custom_ini.h"

struct AsioLibraryState {
    CustomIniConfig config;
    HMODULE module = nullptr;        // null: the driver is part of the program
    WCHAR hostProgram[MAX_PATH] = {};
};

AsioLibraryState& AsioLibrary();

// Records the host program's file name from the process's executable
// (WnModulePath of the program: name and extension joined); 0 or the error.
std::uint32_t AsioLibraryRecordHostProgram();
