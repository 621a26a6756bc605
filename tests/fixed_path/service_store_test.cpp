// The service configuration store on the appliance's service directories.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fixed_path_support.h"
#include "klibc.h"

namespace {

// Base definitions, then overrides, then run-time files. The merge test shows each later layer
// winning over the earlier ones for any member it holds.
const std::string kBase = "/usr/kelo/etc/keloservice.d/";
const std::string kOverride = "/usr/kelo/etc/keloservice.override/";
const std::string kRuntime = "/run/keloservice/service/";
// The smallest definition that validates: auto_start plus a non-empty upstart list.
const char kValid[] = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}})";

class ServiceStore : public testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    // Each test starts with all three layer directories present and empty.
    static void Clear() {
        for (const std::string &dir : {kBase, kOverride, kRuntime}) {
            RemovePath(dir);
            std::filesystem::create_directories(dir);
        }
    }
    // Copies a list's items out, so the list can be freed before the comparison.
    static std::vector<std::string> Items(const SzList *pList) {
        std::vector<std::string> items;
        for (int i = 0; i < pList->nItem; ++i) items.push_back(KLIBCSzListGet(pList, i));
        return items;
    }
    static std::vector<std::string> Custom(const char *szService) {
        SzList *pList = KLIBCSzListAlloc(1024);
        // 0x080 selects the custom member, as the file contents in the merge test show.
        EXPECT_EQ(KLIBCServiceCfgConfigInfoGet(szService, 0x080, &pList), 0);
        std::vector<std::string> items = Items(pList);
        KLIBCSzListFree(pList);
        return items;
    }
};

TEST_F(ServiceStore, ValidationAndQuarantine) {
    struct Case {
        const char *name;
        const char *json;
        bool valid;
    };
    // The rows show what validation requires. init_job_map must carry a non-empty upstart array,
    // and types must match. An empty optional top-level array passes. required_resource must be an
    // object, and an empty array inside it fails.
    const Case cases[] = {
        {"valid", kValid, true},
        {"no_init_job_map", R"({"auto_start": "yes"})", false},
        {"no_upstart", R"({"auto_start": "yes", "init_job_map": {}})", false},
        {"empty_upstart", R"({"auto_start": "yes", "init_job_map": {"upstart": []}})", false},
        {"empty_optional_array", R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]}, "share": []})", true},
        {"empty_optional_nested", R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]},
                                      "required_resource": {"volume": []}})", false},
        {"resource_not_object", R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]},
                                    "required_resource": "x"})", false},
        {"no_resource", R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]}, "display_name": "D"})", true},
        {"wrong_type", R"({"auto_start": 1, "init_job_map": {"upstart": ["j"]}})", false},
        {"not_json", "auto_start=yes", false},
    };
    for (const Case &c : cases) WriteFile(kBase + c.name + ".cfg", c.json);
    // A file without the .cfg suffix is neither listed nor moved.
    WriteFile(kBase + "README", "not a service");

    SzList *pList = KLIBCSzListAlloc(512);
    // Enumeration checks every .cfg file: valid ones are listed by name, and invalid ones are
    // moved into error/.
    ASSERT_EQ(KLIBCServiceEnum(&pList), 0);
    std::vector<std::string> names = Items(pList);
    // Both lists are sorted, since the enumeration order is not fixed.
    std::sort(names.begin(), names.end());
    KLIBCSzListFree(pList);
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        if (c.valid) expected.push_back(c.name);
        EXPECT_EQ(Exists(kBase + "error/" + c.name + ".cfg"), !c.valid) << c.name;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(Exists(kBase + "README"));
}

TEST_F(ServiceStore, LayersMergeByTopLevelMember) {
    WriteFile(kBase + "svc.cfg",
              R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}, "custom": ["base"], "is_package": "yes"})");
    WriteFile(kOverride + "svc.cfg", R"({"auto_start": "no", "custom": ["override"]})");
    // The override's auto_start no hides the base's yes. is_package still comes from the base,
    // because the override lacks it.
    EXPECT_FALSE(ServiceIsEnabled("svc"));
    EXPECT_TRUE(ServiceIsPackage("svc"));
    EXPECT_EQ(Custom("svc"), std::vector<std::string>{"override"});

    // A run-time file that is no JSON object is deleted by the first read.
    WriteFile(kRuntime + "svc.cfg", "[1, 2]");
    EXPECT_EQ(Custom("svc"), std::vector<std::string>{"override"});
    EXPECT_FALSE(Exists(kRuntime + "svc.cfg"));

    // Writing "custom" creates the run-time file with that member only.
    SzList *pList = KLIBCSzListAlloc(1024);
    KLIBCSzListPush(&pList, "kos-upgrade");
    KLIBCSzListPush(&pList, "other");
    // The value lands in the run-time layer, which then wins over the override's custom.
    ASSERT_EQ(KLIBCServiceCfgConfigInfoSet("svc", 0x080, pList), 0);
    KLIBCSzListFree(pList);
    EXPECT_EQ(Custom("svc"), (std::vector<std::string>{"kos-upgrade", "other"}));
    json_object *pRuntime = json_object_from_file((kRuntime + "svc.cfg").c_str());
    ASSERT_NE(pRuntime, nullptr);
    EXPECT_EQ(json_object_object_length(pRuntime), 1);
    json_object_put(pRuntime);

    // An empty list removes the member and keeps the others.
    WriteFile(kOverride + "svc.cfg", R"({"auto_start": "no", "share": ["s"], "required_resource": {"volume": ["v"]}})");
    SzList *pEmpty = KLIBCSzListAlloc(1024);
    // This time the member lives in the override file, and that file is changed. The volume entry
    // under required_resource goes, leaving an empty object, while share stays.
    ASSERT_EQ(KLIBCServiceCfgConfigInfoSet("svc", 0x001, pEmpty), 0);
    KLIBCSzListFree(pEmpty);
    json_object *pOverride = json_object_from_file((kOverride + "svc.cfg").c_str());
    ASSERT_NE(pOverride, nullptr);
    json_object *pResource = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(pOverride, "required_resource", &pResource));
    EXPECT_EQ(json_object_object_length(pResource), 0);
    EXPECT_TRUE(json_object_object_get_ex(pOverride, "share", nullptr));
    json_object_put(pOverride);
}

TEST_F(ServiceStore, RunStates) {
    struct Case {
        const char *autoStart;
        const char *pause;  // null for absent
        int state;          // -1 for a failure
        bool enabled;
    };
    // auto_start is matched without case. pause yes turns yes into paused but leaves no as
    // disabled, and auto_start pause alone means paused. An unknown value fails. Paused counts as
    // enabled.
    const Case cases[] = {
        {"yes", nullptr, KLIB_SERVICE_ENABLED, true}, {"YeS", "YES", KLIB_SERVICE_PAUSED, true},
        {"no", "yes", KLIB_SERVICE_DISABLED, false},  {"pause", nullptr, KLIB_SERVICE_PAUSED, true},
        {"maybe", nullptr, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.autoStart);
        std::string json = std::string(R"({"init_job_map": {"upstart": ["j"]}, "auto_start": ")") + c.autoStart + "\"";
        if (c.pause) json += std::string(R"(, "pause": ")") + c.pause + "\"";
        WriteFile(kBase + "svc.cfg", json + "}");
        int state = 0;
        EXPECT_EQ(KLIBCServiceCfgServiceRunkeyGet("svc", &state), c.state < 0 ? -1 : 0);
        // The state is compared only for rows that expect success.
        if (c.state > 0) {
            EXPECT_EQ(state, c.state);
        }
        EXPECT_EQ(ServiceIsEnabled("svc"), c.enabled);
    }
    EXPECT_FALSE(ServiceIsPackage("missing"));
    // A null name is refused, and the error code records why.
    EXPECT_FALSE(ServiceIsEnabled(nullptr));
    EXPECT_EQ(KLIBCErrorGetCode(), KLIB_ERR_BAD_PARAMETER);
}

}  // namespace
