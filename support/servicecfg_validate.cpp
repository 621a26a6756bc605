/*
 * Checks a service config file against a fixed schema. The file must be readable and parse as
 * json. For each row, the key, at the top level or inside its parent object, must have the listed
 * type. Rows are checked in table order and the first failure ends the check. Keys not in the
 * table are not checked.
 */
#include <unistd.h>

#include <cerrno>

#include "servicecfg_internal.h"

namespace {

struct SchemaRow {
    const char *key;
    const char *parent;  // null for the top level
    json_type type;
    bool required;
};

// A required row under a parent makes the parent required too, so upstart requires init_job_map.
// An optional parent that is present must still be an object.
constexpr SchemaRow kSchema[] = {
    {"service_name", nullptr, json_type_string, false},
    {"user_controllable", nullptr, json_type_string, false},
    {"support_one_click_enable", nullptr, json_type_string, false},
    {"auto_start", nullptr, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", nullptr, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_keloservice", nullptr, json_type_array, false},
    {"conflict_keloservice", nullptr, json_type_array, false},
    {"firewall_section_map", nullptr, json_type_array, false},
    {"status_hook", nullptr, json_type_string, false},
    {"start_hook", nullptr, json_type_string, false},
    {"stop_hook", nullptr, json_type_string, false},
    {"restart_hook", nullptr, json_type_string, false},
    {"reload_hook", nullptr, json_type_string, false},
    {"display_name", nullptr, json_type_string, false},
    {"skip_bootup_check", nullptr, json_type_string, false},
    {"request_service", nullptr, json_type_array, false},
    {"set_start_on_bootup", nullptr, json_type_string, false},
    {"set_stop_on_bootup", nullptr, json_type_string, false},
};

// Passes when an optional key is absent. Otherwise the type must match, and an array must hold at
// least one element, so "volume": [] fails while leaving volume out passes.
bool CheckRow(json_object *pRoot, const SchemaRow &row) {
    json_object *pParent = pRoot;
    if (row.parent) {
        if (!json_object_object_get_ex(pRoot, row.parent, &pParent)) {
            if (!row.required) return true;
            KLOG_ERR("required object [%s] is not exist", row.parent);
            return false;
        }
        if (!json_object_is_type(pParent, json_type_object)) {
            KLOG_ERR("[%s] is not a json type object", row.parent);
            return false;
        }
    }
    json_object *pValue = nullptr;
    if (!json_object_object_get_ex(pParent, row.key, &pValue)) {
        if (!row.required) return true;
        KLOG_ERR("required key [%s] not exist", row.key);
        return false;
    }
    if (!json_object_is_type(pValue, row.type)) {
        KLOG_ERR("[%s] json type is not correct", row.key);
        return false;
    }
    if (row.type == json_type_array && json_object_array_length(pValue) == 0) {
        KLOG_ERR("[%s] json array is empty", row.key);
        return false;
    }
    return true;
}

}  // namespace

int KLIBCServiceCfgValidate(const char *szPath) {
    if (!szPath) {
        KLOG_ERR("Bad Parameters.");
        return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    }
    // A missing file maps to KLIB_ERR_NOT_EXIST, and any other access failure to a system-call
    // error.
    if (access(szPath, R_OK) != 0) {
        return KLIB_FAIL(errno == ENOENT ? KLIB_ERR_NOT_EXIST : KLIB_ERR_SYSTEM_CALL, -1);
    }
    // A malformed file gives null here. A top-level non-object parses, but then fails the required
    // auto_start row because no key can be found in it.
    JsonOwner root(json_object_from_file(szPath));
    if (!root) {
        KLOG_ERR("[%s] is not a json format file.", szPath);
        return KLIB_FAIL(KLIB_ERR_BAD_CONFIG, -1);
    }
    for (const SchemaRow &row : kSchema) {
        if (!CheckRow(root.get(), row)) {
            KLOG_ERR("[%s] CheckFromat failed", szPath);
            return KLIB_FAIL(KLIB_ERR_BAD_CONFIG, -1);
        }
    }
    return 0;
}
