/*
 * Replaces one list-valued item in the single layer file that holds it, then writes that layer
 * back. The item's parent object is created when missing. The old key is always deleted, so a null
 * or empty list leaves the key out rather than writing an empty array.
 */
#include "servicecfg_internal.h"

int KLIBCServiceCfgConfigInfoSet(const char *szServ, int typeBit, const SzList *pList) {
    if (!szServ) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    const ServiceItem *pItem = KLIBIServiceItemGet(typeBit);
    if (!pItem) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    // Only the item's own layer is written, never the merged view.
    JsonOwner layer(KLIBCServiceCfgRootObjectGet(szServ, pItem->layer));
    if (!layer) {
        KLOG_ERR("Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(layer.get(), json_type_object)) return KLIB_FAIL(KLIB_ERR_BAD_CONFIG, -1);

    json_object *pParent = layer.get();
    if (pItem->parent) {
        bool blNotObject = false;
        pParent = KLIBIServiceItemParent(layer.get(), *pItem, &blNotObject);
        // A parent member of another type also comes back null here, because the not-object flag
        // is not checked. That member is replaced by a new empty object.
        if (!pParent) {
            pParent = json_object_new_object();
            if (!pParent) return KLIB_FAIL(KLIB_ERR_OUT_OF_MEMORY, -1);
            json_object_object_del(layer.get(), pItem->parent);
            (void)json_object_object_add(layer.get(), pItem->parent, pParent);
        }
    }
    json_object_object_del(pParent, pItem->key);
    if (pList && pList->nItem > 0) {
        json_object *pArray = json_object_new_array();
        if (!pArray) return KLIB_FAIL(KLIB_ERR_OUT_OF_MEMORY, -1);
        for (int i = 0; i < pList->nItem; ++i) {
            (void)json_object_array_add(pArray, json_object_new_string(KLIBCSzListGet(pList, i)));
        }
        (void)json_object_object_add(pParent, pItem->key, pArray);
    }
    // Returns the write result, and JsonOwner frees the layer object on every path.
    return KLIBCServiceCfgRootObjectSet(szServ, layer.get(), pItem->layer);
}
