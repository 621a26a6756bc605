// The update-package tool: builds update directories that the updater accepts and
// checks existing ones.
#pragma once

#include <map>
#include <string>
#include <vector>

// The keys of the VERSION file that the builder takes as options, in the order written.
inline constexpr const char *kVersionKeys[] = {"unique", "productversion", "majorversion", "minorversion",
                                               "buildphase", "buildnumber"};

// What goes into a package, by the name it has there.
struct PackageInputs {
    std::map<std::string, std::string> versionKeys;  // unique, productversion, majorversion, ...
    std::map<std::string, std::string> files;        // package name -> input path (file or directory)
    bool noFlashUpdate = false;
    // The sample positions of the checksum lines come from this seed: the same inputs
    // and seed give a byte-identical package.
    unsigned long long seed = 0;
    // The appliance's checksum program ("-o 3 NAME" prints "CHECKSUM SIZE NAME"); empty:
    // the POSIX CRC, computed by the tool.
    std::string cksumProgram;
};

// Builds the package at outDir (which must not exist). On failure nothing is left
// behind and the reasons are in problems.
bool BuildPackage(const PackageInputs &inputs, const std::string &outDir, std::vector<std::string> &problems);

// Checks an update directory as the updater would see it; returns the problems found.
std::vector<std::string> CheckPackage(const std::string &dir, const std::string &cksumProgram);

// ---- shared by build and check -------------------------------------------------------

// One checksum-list line for a file of the current directory: "CKSUM SIZE NAME POS SUM",
// its sample taken at a position drawn from *pRandom.
bool MakeChecksumLine(const std::string &name, const std::string &cksumProgram, unsigned long long *pRandom,
                      std::string &line, std::string &problem);
// The appliance's checksum line "CHECKSUM SIZE NAME" for a file of the current directory:
// what cksumProgram prints for "-o 3 NAME", or without one the POSIX CRC and size.
bool ChecksumProgramLine(const std::string &name, const std::string &cksumProgram, std::string &line);
// Uncompressed size in bytes of an xz file, or -1.
long long XzUncompressedSize(const std::string &path);
// Disk usage of a file or directory tree in KiB, as du -sk counts it.
long long DiskUsageKiB(const std::string &path);
// The four extract sizes of the VERSION file, from the package's contents.
std::map<std::string, long long> ExtractSizes(const std::string &dir, std::vector<std::string> &problems);
