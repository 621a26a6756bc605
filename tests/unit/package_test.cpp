// The update-package tool: what it builds, what it refuses, and its check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "package.h"
#include "test_support.h"
#include "kelo_boot.h"
#include "updater_version.h"

namespace {

namespace fs = std::filesystem;

class PackageBuild : public testing::Test {
protected:
    void SetUp() override {
        WriteFile(dir_.Path("zImage"), std::string(3000, 'k'));
        WriteFile(dir_.Path("rd.gz"), std::string(2000, 'r'));
        WriteFile(dir_.Path("grub_cksum.kelo"), "grub");
        WriteFile(dir_.Path("updater"), "#!/bin/sh\n");
        fs::create_directories(dir_.Path("system/etc"));
        WriteFile(dir_.Path("system/etc/VERSION"), std::string(5000, 'v'));
        fs::create_directories(dir_.Path("packages"));
        WriteFile(dir_.Path("packages/pkg.spk"), std::string(20000, 'p'));
        inputs_.versionKeys = {{"unique", "kelo_x86_kb1"}, {"productversion", "6.2"}, {"majorversion", "6"},
                               {"minorversion", "2"},      {"buildphase", "GM"},      {"buildnumber", "7400"}};
        inputs_.files = {{"zImage", dir_.Path("zImage")},
                         {"rd.gz", dir_.Path("rd.gz")},
                         {"grub_cksum.kelo", dir_.Path("grub_cksum.kelo")},
                         {"updater", dir_.Path("updater")},
                         {"hda1.tgz", dir_.Path("system")},
                         {"packages", dir_.Path("packages")}};
    }

    // Nothing but the inputs is left in the directory.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename();
            if (name.find("out") != std::string::npos) names.push_back(name);
        }
        return names;
    }

    TempDir dir_;
    PackageInputs inputs_;
};

TEST_F(PackageBuild, BuildsAPackageTheCheckAccepts) {
    std::vector<std::string> problems;
    ASSERT_TRUE(BuildPackage(inputs_, dir_.Path("out"), problems)) << testing::PrintToString(problems);
    EXPECT_EQ(CheckPackage(dir_.Path("out"), ""), std::vector<std::string>{});

    UpdateVersion version{};
    int code = 0;
    ASSERT_EQ(ReadUpdateVersion(dir_.Path("out").c_str(), &version, &code), 0);
    EXPECT_EQ(version.buildnumber, 7400);
    EXPECT_EQ(version.versioncode, 602);
    EXPECT_GE(version.extractsize, 5);  // the tar of one 5000-byte file
    EXPECT_GE(version.packageextractsize, 20);
    EXPECT_EQ(version.indexdbextractsize, 0);

    // One line per top-level regular file in the checksum-list format, then the totals.
    const auto lines = SplitLines(ReadFile(dir_.Path("out/checksum.kelo")));
    const std::vector<std::string> names = {"VERSION", "grub_cksum.kelo", "hda1.tgz", "rd.gz", "updater", "zImage"};
    ASSERT_EQ(lines.size(), names.size() + 1);
    const std::regex entry(R"(^(\d{1,15}) (\d{1,15}) (\S+) (\d{1,15}) (\d{1,15})$)");
    long long sizes = 0, positions = 0, sums = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, entry)) << lines[i];
        EXPECT_EQ(match[3], names[i]);
        EXPECT_EQ(std::stoll(match[2]), static_cast<long long>(fs::file_size(dir_.Path("out/" + names[i]))));
        EXPECT_GE(std::stoll(match[4]), std::stoll(match[2]));
        sizes += std::stoll(match[2]);
        positions += std::stoll(match[4]);
        sums += std::stoll(match[5]);
    }
    EXPECT_EQ(lines.back(), "#Kelocksum " + std::to_string(sizes) + " " + std::to_string(positions) + " " +
                                std::to_string(sums));
}

TEST_F(PackageBuild, RefusesBadInputAndLeavesNothingBehind) {
    struct Case {
        const char *name;
        std::function<void(PackageInputs &, TempDir &)> spoil;
        const char *problem;
    };
    const Case cases[] = {
        {"missing image", [](PackageInputs &in, TempDir &) { in.files.erase("rd.gz"); }, "missing: rd.gz"},
        {"unreadable file", [](PackageInputs &in, TempDir &d) { in.files["zImage"] = d.Path("system"); },
         "zImage: cannot read"},
        {"missing input", [](PackageInputs &in, TempDir &d) { in.files["vender"] = d.Path("nothing"); },
         "vender: cannot read"},
        {"build number 0", [](PackageInputs &in, TempDir &) { in.versionKeys["buildnumber"] = "0"; },
         "the updater would refuse this VERSION (7)"},
        {"major version 0", [](PackageInputs &in, TempDir &) { in.versionKeys["majorversion"] = "0"; },
         "the updater would refuse this VERSION (7)"},
        {"build number too long", [](PackageInputs &in, TempDir &) { in.versionKeys["buildnumber"] = "123456789"; },
         "the updater would refuse this VERSION (7)"},
        {"no unique", [](PackageInputs &in, TempDir &) { in.versionKeys.erase("unique"); },
         "version key missing: unique"},
        {"archive that is no xz", [](PackageInputs &in, TempDir &d) { in.files["hda1.tgz"] = d.Path("zImage"); },
         "hda1.tgz is not an xz archive"},
        {"unknown file", [](PackageInputs &in, TempDir &d) { in.files["kernel"] = d.Path("zImage"); },
         "not a file of an update package: kernel"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PackageInputs inputs = inputs_;
        c.spoil(inputs, dir_);
        std::vector<std::string> problems;
        EXPECT_FALSE(BuildPackage(inputs, dir_.Path("out"), problems));
        ASSERT_FALSE(problems.empty());
        EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
}

TEST_F(PackageBuild, NeverOverwritesAnExistingDirectory) {
    fs::create_directories(dir_.Path("out"));
    std::vector<std::string> problems;
    EXPECT_FALSE(BuildPackage(inputs_, dir_.Path("out"), problems));
    EXPECT_TRUE(fs::is_empty(dir_.Path("out")));
}

TEST_F(PackageBuild, CheckSaysWhatTheUpdaterWouldRefuse) {
    std::vector<std::string> problems;
    ASSERT_TRUE(BuildPackage(inputs_, dir_.Path("out"), problems));
    WriteFile(dir_.Path("out/zImage"), std::string(3000, 'x'));  // same size, other bytes
    fs::remove(dir_.Path("out/rd.gz"));
    WriteFile(dir_.Path("out/extra"), "not listed");
    WriteFile(dir_.Path("out/VERSION"), "majorversion=\"6\"\n");
    const auto found = CheckPackage(dir_.Path("out"), "");
    const std::vector<std::string> expected = {
        "VERSION: the updater refuses it with code 9",
        "missing boot image: rd.gz",
    };
    ASSERT_GE(found.size(), 4u) << testing::PrintToString(found);
    EXPECT_EQ(found[0], expected[0]);
    EXPECT_EQ(found[1], expected[1]);
    const std::string all = testing::PrintToString(found);
    EXPECT_NE(all.find("zImage does not match"), std::string::npos) << all;
    EXPECT_NE(all.find("no line for extra"), std::string::npos) << all;
}

}  // namespace
