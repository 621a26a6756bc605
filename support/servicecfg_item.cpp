// The list-valued configuration items of a service and where each is written.
#include <cstring>

#include "servicecfg_internal.h"

namespace {

// Each row holds a distinct single-bit type, the key, the parent object holding it (null meaning
// the service object itself) and the layer written to. custom goes to the runtime layer and every
// other item to the override layer.
constexpr ServiceItem kItems[] = {
    {0x001, "volume", "required_resource", KLIB_SERVICE_LAYER_OVERRIDE},
    {0x002, "share", "required_resource", KLIB_SERVICE_LAYER_OVERRIDE},
    {0x004, "upstart", "init_job_map", KLIB_SERVICE_LAYER_OVERRIDE},
    {0x008, "sysv", "init_job_map", KLIB_SERVICE_LAYER_OVERRIDE},
    {0x010, "required_keloservice", nullptr, KLIB_SERVICE_LAYER_OVERRIDE},
    {0x020, "conflict_keloservice", nullptr, KLIB_SERVICE_LAYER_OVERRIDE},
    {0x040, "firewall_section_map", nullptr, KLIB_SERVICE_LAYER_OVERRIDE},
    {0x080, "custom", nullptr, KLIB_SERVICE_LAYER_RUNTIME},
    {0x100, "request_service", nullptr, KLIB_SERVICE_LAYER_OVERRIDE},
};

}  // namespace

// Looks for an exact match, so a combination such as 0x003 finds nothing and returns null.
const ServiceItem *KLIBIServiceItemGet(int typeBit) {
    for (const ServiceItem &item : kItems) {
        if (item.typeBit == typeBit) return &item;
    }
    return nullptr;
}

json_object *KLIBIServiceItemParent(json_object *pObj, const ServiceItem &item, bool *pblNotObject) {
    *pblNotObject = false;
    if (!item.parent) return pObj;
    json_object *pParent = nullptr;
    // An absent parent returns null with the flag left false, which callers take as nothing
    // stored.
    if (!json_object_object_get_ex(pObj, item.parent, &pParent)) return nullptr;
    if (!json_object_is_type(pParent, json_type_object)) {
        *pblNotObject = true;
        return nullptr;
    }
    return pParent;
}
