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

// Builds a full set of valid package inputs in a temporary directory; each test may spoil a copy
// of them and build into dir_/out.
class PackageBuild : public testing::Test {
protected:
    void SetUp() override {
        WriteFile(dir_.Path("zImage"), std::string(3000, 'k'));
        WriteFile(dir_.Path("rd.gz"), std::string(2000, 'r'));
        WriteFile(dir_.Path("grub_cksum.kelo"), "grub");
        fs::copy_file("/bin/true", dir_.Path("updater"));  // an x86-64 program, as the appliance runs
        // system is a directory given as hda1.tgz, which the build archives; its one 5000-byte
        // file is what extractsize reflects.
        fs::create_directories(dir_.Path("system/etc"));
        WriteFile(dir_.Path("system/etc/VERSION"), std::string(5000, 'v'));
        fs::create_directories(dir_.Path("packages"));
        WriteFile(dir_.Path("packages/pkg.spk"), std::string(20000, 'p'));
        fs::create_directories(dir_.Path("texts/enu"));
        std::string strings;
        // Each key gets the value text, which has no placeholder.
        for (const char *key : {"not_enough_version", "full_volume_desc", "ldap_with_kha_desc",
                                "not_supported_pkg_for_kha", "block_new_kos_dr_desc", "incompatible_desc",
                                "never_support_desc", "update_to_office3", "update_to_office3_and_replace_cloud"}) {
            strings += std::string(key) + "=\"text\"\n";
        }
        WriteFile(dir_.Path("texts/enu/strings"), strings);
        // productversion 6.2 agrees with majorversion 6 and minorversion 2; buildnumber 7400 is
        // what the built package reports back.
        inputs_.versionKeys = {{"unique", "kelo_x86_kb1"}, {"productversion", "6.2"}, {"majorversion", "6"},
                               {"minorversion", "2"},      {"buildphase", "GM"},      {"buildnumber", "7400"}};
        // Keys are the names inside the package, values the input paths.
        inputs_.files = {{"zImage", dir_.Path("zImage")},
                         {"rd.gz", dir_.Path("rd.gz")},
                         {"grub_cksum.kelo", dir_.Path("grub_cksum.kelo")},
                         {"updater", dir_.Path("updater")},
                         {"hda1.tgz", dir_.Path("system")},
                         {"packages", dir_.Path("packages")},
                         {"texts", dir_.Path("texts")}};
    }

    // Nothing but the inputs is left in the directory.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename();
            // Any entry whose name contains out counts, covering the output directory and any
            // other name holding it.
            if (name.find("out") != std::string::npos) names.push_back(name);
        }
        return names;
    }

    TempDir dir_;
    PackageInputs inputs_;
};

std::string Messages(const std::vector<Problem> &problems) {
    std::string all;
    // One problem per line, so an empty result means no problems.
    for (const Problem &problem : problems) all += problem.message + "\n";
    return all;
}

TEST_F(PackageBuild, BuildsAPackageTheCheckAccepts) {
    std::vector<Problem> problems;
    ASSERT_TRUE(BuildPackage(inputs_, dir_.Path("out"), problems)) << Messages(problems);
    // The check of the freshly built package must find nothing.
    EXPECT_EQ(Messages(CheckPackage(dir_.Path("out"), "")), "");

    UpdateVersion version{};
    int code = 0;
    ASSERT_EQ(ReadUpdateVersion(dir_.Path("out").c_str(), &version, &code), 0);
    EXPECT_EQ(version.buildnumber, 7400);
    // 602 matches majorversion 6 and minorversion 2.
    EXPECT_EQ(version.versioncode, 602);
    EXPECT_GE(version.extractsize, 5);  // the tar of one 5000-byte file
    EXPECT_GE(version.packageextractsize, 20);
    // No index database input was given, so its size is 0.
    EXPECT_EQ(version.indexdbextractsize, 0);

    // One line per top-level regular file in the checksum-list format, then the totals.
    const auto lines = SplitLines(ReadFile(dir_.Path("out/checksum.kelo")));
    // The names are in byte order, so VERSION with its capitals comes first; packages and texts
    // are directories and get no line.
    const std::vector<std::string> names = {"VERSION", "grub_cksum.kelo", "hda1.tgz", "rd.gz", "updater", "zImage"};
    ASSERT_EQ(lines.size(), names.size() + 1);
    // Each line has two numbers, the name and two more numbers; field 2 must equal the file's
    // size, and field 4 must be at least that size.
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
    // The closing line carries the totals of fields 2, 4 and 5 over all lines.
    EXPECT_EQ(lines.back(), "#Kelocksum " + std::to_string(sizes) + " " + std::to_string(positions) + " " +
                                std::to_string(sums));
}

TEST_F(PackageBuild, RefusesBadInputAndLeavesNothingBehind) {
    struct Case {
        const char *name;
        std::function<void(PackageInputs &, TempDir &)> spoil;
        std::string problem;
    };
    // Each spoil changes one thing; only the first problem's message is matched against the
    // expected text.
    const Case cases[] = {
        {"missing image", [](PackageInputs &in, TempDir &) { in.files.erase("rd.gz"); }, "--rd.gz is needed"},
        {"directory for a file", [](PackageInputs &in, TempDir &d) { in.files["zImage"] = d.Path("system"); },
         "is a directory, not a file"},
        {"missing input", [](PackageInputs &in, TempDir &d) { in.files["vender"] = d.Path("nothing"); },
         "nothing cannot be read: No such file or directory"},
        {"build number 0", [](PackageInputs &in, TempDir &) { in.versionKeys["buildnumber"] = "0"; },
         "--buildnumber \"0\" must not be 0"},
        {"major version 0", [](PackageInputs &in, TempDir &) { in.versionKeys["majorversion"] = "0"; },
         "--majorversion \"0\" is below 2"},
        {"build number too long", [](PackageInputs &in, TempDir &) { in.versionKeys["buildnumber"] = "123456789"; },
         "longer than the updater's 8 characters"},
        {"no unique", [](PackageInputs &in, TempDir &) { in.versionKeys.erase("unique"); }, "--unique is needed"},
        {"updater that is no program", [](PackageInputs &in, TempDir &d) { in.files["updater"] = d.Path("rd.gz"); },
         "not an x86-64 ELF executable"},
        {"archive that is no xz", [](PackageInputs &in, TempDir &d) { in.files["hda1.tgz"] = d.Path("zImage"); },
         "is not an xz archive"},
        {"unknown file", [](PackageInputs &in, TempDir &d) { in.files["kernel"] = d.Path("zImage"); },
         "not a file of an update package: kernel"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy of the inputs per case keeps one spoil out of the next.
        PackageInputs inputs = inputs_;
        c.spoil(inputs, dir_);
        std::vector<Problem> problems;
        EXPECT_FALSE(BuildPackage(inputs, dir_.Path("out"), problems));
        ASSERT_FALSE(problems.empty());
        EXPECT_NE(problems[0].message.find(c.problem), std::string::npos) << problems[0].message;
        // A refused build must leave nothing named out, or the next case would find out present
        // and be refused for that.
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
}

TEST_F(PackageBuild, NeverOverwritesAnExistingDirectory) {
    // An existing empty out is refused and left empty instead of being filled.
    fs::create_directories(dir_.Path("out"));
    std::vector<Problem> problems;
    EXPECT_FALSE(BuildPackage(inputs_, dir_.Path("out"), problems));
    EXPECT_TRUE(fs::is_empty(dir_.Path("out")));
}

TEST_F(PackageBuild, CheckSaysWhatTheUpdaterWouldRefuse) {
    std::vector<Problem> problems;
    ASSERT_TRUE(BuildPackage(inputs_, dir_.Path("out"), problems));
    // Same size but other bytes, so comparing sizes alone would not notice.
    WriteFile(dir_.Path("out/zImage"), std::string(3000, 'x'));  // same size, other bytes
    fs::remove(dir_.Path("out/rd.gz"));
    WriteFile(dir_.Path("out/extra"), "not listed");
    WriteFile(dir_.Path("out/VERSION"), "majorversion=\"6\"\n");
    // All four spoils are reported by one check, so it collects problems instead of stopping at
    // the first.
    const std::string all = Messages(CheckPackage(dir_.Path("out"), ""));
    EXPECT_NE(all.find("VERSION: unique is missing\n"), std::string::npos) << all;
    EXPECT_NE(all.find("missing boot image: rd.gz\n"), std::string::npos) << all;
    EXPECT_NE(all.find("zImage does not match"), std::string::npos) << all;
    EXPECT_NE(all.find("no line for extra"), std::string::npos) << all;
}

TEST(PackageTexts, PlaceholdersThePreCheckLeavesUnfilledAreRefused) {
    // Each case puts one text under one key and leaves every other key plain; a refused text must
    // give exactly one text-placeholder problem and an accepted one none.
    struct Case {
        const char *key;
        const char *text;
        bool refused;
    };
    const Case cases[] = {
        {"not_enough_version", "Please update to %s first.", false},  // the one it fills
        {"not_enough_version", "No label here.", false},
        {"not_enough_version", "Update %s, then %s.", true},
        {"not_enough_version", "Update to %d first.", true},
        {"not_supported_pkg_for_kha", "Stop %s (%5.2f MB).", true},
        {"full_volume_desc", "The volume is 100% full.", false},  // a per cent sign, no conversion
        {"full_volume_desc", "Free 10%% more.", false},
        {"full_volume_desc", "Free space on %s.", true},  // shown as it stands
        {"incompatible_desc", "Stopped: %ld packages", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        TempDir dir;
        fs::create_directories(dir.Path("texts/enu"));
        std::string strings;
        for (const char *key : {"not_enough_version", "full_volume_desc", "ldap_with_kha_desc",
                                "not_supported_pkg_for_kha", "block_new_kos_dr_desc", "incompatible_desc",
                                "never_support_desc", "update_to_office3", "update_to_office3_and_replace_cloud"}) {
            strings += std::string(key) + "=\"" + (key == std::string(c.key) ? c.text : "text") + "\"\n";
        }
        WriteFile(dir.Path("texts/enu/strings"), strings);
        const std::vector<Problem> problems = TextsProblems(dir.path(), "");
        EXPECT_EQ(problems.size(), c.refused ? 1U : 0U) << Messages(problems);
        if (!problems.empty()) {
            // The problem names its code and the key whose text it concerns.
            EXPECT_EQ(problems[0].code, "text-placeholder");
            EXPECT_EQ(problems[0].field, c.key);
        }
    }
}

}  // namespace
