// The update-package tool: builds update directories that the updater accepts and
// checks existing ones.
#pragma once

#include <map>
#include <string>
#include <vector>

// One reason the tool refuses an input or a package: a stable code for pipelines, the
// file and the field it concerns ("" when none), and the sentence for people.
struct Problem {
    std::string code;
    std::string file;
    std::string field;
    std::string message;
};

// The keys of the VERSION file that the builder takes as options, in the order written.
inline constexpr const char *kVersionKeys[] = {"unique", "productversion", "majorversion", "minorversion",
                                               "buildphase", "buildnumber"};
// The extract sizes that the builder computes, in the order written.
inline constexpr const char *kSizeKeys[] = {"extractsize", "indexdbextractsize", "kelohdpackimgextractsize",
                                            "packageextractsize"};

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
    // Says on standard error what takes long (a terminal is watching).
    bool showProgress = false;
};

// The names of the files a package may hold (each a build option).
std::vector<std::string> PackageFileNames();

// Builds the package at outDir (which must not exist). On failure nothing is left
// behind and the reasons are in problems.
bool BuildPackage(const PackageInputs &inputs, const std::string &outDir, std::vector<Problem> &problems);

// Checks an update directory as the updater would see it; returns the problems found.
std::vector<Problem> CheckPackage(const std::string &dir, const std::string &cksumProgram);

// ---- shared by build and check -------------------------------------------------------

// Why a VERSION value would be misread or refused by the updater ("" when it is sound):
// no quote, backslash or control character, no blanks at its ends, numbers in plain
// decimal digits within the updater's buffers and ranges.
std::string VersionValueFault(const std::string &key, const std::string &value);
// A value as it reads in a message: in double quotes, special characters escaped as in C.
std::string Quoted(const std::string &value);
// The VERSION keys the updater needs.
bool IsRequiredVersionKey(const std::string &key);

// Why an input is not a file the package can take ("" when it is): a regular file,
// readable, and for the updater an x86-64 ELF executable (the appliance's).
std::string InputFileFault(const std::string &name, const std::string &path);
// Whether a file is an x86-64 ELF executable or shared object.
bool IsX86_64Elf(const std::string &path);

// One checksum-list line for a file of the current directory: "CKSUM SIZE NAME POS SUM",
// its sample taken at a position drawn from *pRandom.
bool MakeChecksumLine(const std::string &name, const std::string &cksumProgram, unsigned long long *pRandom,
                      std::string &line, std::string &problem);
// The appliance's checksum line "CHECKSUM SIZE NAME" for a regular file of the current
// directory: what cksumProgram prints for "-o 3 NAME", or without one the POSIX CRC and size.
bool ChecksumProgramLine(const std::string &name, const std::string &cksumProgram, std::string &line);
// What the web UI's pre-check would miss in the package's texts: texts/enu/strings and
// every other language's strings file, each with every text the pre-check reads and no
// placeholder it leaves unfilled. LABEL names the texts in messages ("" for the package's
// own "texts/...", or the build option and its input).
std::vector<Problem> TextsProblems(const std::string &packageDir, const std::string &label);
// Symbolic links anywhere in the package that point outside it (they dangle on the appliance).
std::vector<Problem> LinksLeavingPackage(const std::string &packageDir);
// Whether the appliance runs this package file as a program (mode 0755 in a package).
bool IsPackageProgram(const std::string &name);

// Whether a file starts as a gzip stream does.
bool IsGzip(const std::string &path);
// Uncompressed size in bytes of an xz file, or -1.
long long XzUncompressedSize(const std::string &path);
// The room a file or directory tree takes once unpacked, in KiB, from its contents alone:
// every regular file its apparent size rounded up to 4 KiB blocks, every directory one
// block; the same on any file system.
long long ContentKiB(const std::string &path);
// The four extract sizes of the VERSION file, from the package's contents.
std::map<std::string, long long> ExtractSizes(const std::string &dir, std::vector<Problem> &problems);
