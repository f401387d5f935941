// Where PKCS#11 modules are looked for.
#pragma once

#include <string>
#include <vector>

namespace pkcs11 {

// The search list: every existing system path in order, then the module file
// names in the first program library directory that holds at least one of
// them (later directories are not searched). A file name (compared in lower
// case) is taken only once: the first path found wins. When nothing exists,
// the first library directory joined with every file name, so that the load
// error names the place where the modules were expected.
std::vector<std::string> CollectPKCS11Paths(const std::vector<std::string>& systemPaths,
                                            const std::vector<std::string>& libraryDirs,
                                            const std::vector<std::string>& fileNames);

// The vendors' installed module locations on this platform.
const std::vector<std::string>& SystemModulePaths();
// The module file names looked for in the program's library directories.
const std::vector<std::string>& ModuleFileNames();
// <exe dir>/lib/<platform>, <exe dir>/../lib/<platform> (when the executable
// is known), then the relative lib/<platform>.
std::vector<std::string> ProgramLibraryDirs();

// CHIPKEY_PKCS11_MODULES (paths separated by ':') when set and not empty,
// else the collected search list.
std::vector<std::string> DefaultModulePaths();

}  // namespace pkcs11
