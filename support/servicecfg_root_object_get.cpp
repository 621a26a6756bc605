/*
 * Loads a service's config as json, either one layer or merged. The base file must exist, be an
 * object and pass validation. A missing or unparsable override or runtime file reads as an empty
 * object, and one holding a non-object is deleted. The merged view starts from the base, then lets
 * override and then runtime replace top-level members.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "servicecfg_internal.h"

namespace {

bool IsRegularFile(const char *szPath) {
    struct stat st {};
    return stat(szPath, &st) == 0 && S_ISREG(st.st_mode);
}

// Moves every top-level member of one layer into the merged object.
void MergeLayer(json_object *pMerged, const char *szServ, int layer) {
    JsonOwner layerObj(KLIBCServiceCfgRootObjectGet(szServ, layer));
    if (!layerObj) return;
    // Members are replaced whole, not merged deeply: an override init_job_map drops every key of
    // the base one. json_object_get adds a reference because layerObj frees its own reference on
    // return.
    json_object_object_foreach(layerObj.get(), szKey, pValue) {
        json_object_object_del(pMerged, szKey);
        (void)json_object_object_add(pMerged, szKey, json_object_get(pValue));
    }
}

}  // namespace

json_object *KLIBCServiceCfgRootObjectGet(const char *szServ, int layer) {
    if (!szServ) {
        (void)KLIBI_SERVICE_BAD_ARG("((void *)0) != szServ");
        return nullptr;
    }
    char szPath[4095];
    if (KLIBCServiceCfgConfigPathGet(layer, szServ, szPath, sizeof(szPath)) != 0) {
        KLOG_ERR("Fail to get config for service [%s]", szServ);
        return nullptr;
    }
    const bool blRegular = IsRegularFile(szPath);
    if (layer == KLIB_SERVICE_LAYER_BASE && !blRegular) {
        KLOG_ERR("service config for service [%s] is not exist", szServ);
        return nullptr;
    }
    json_object *pObj = blRegular ? json_object_from_file(szPath) : nullptr;
    if (!pObj) {
        // For the base layer, an unparsable file ends up here as an empty object, and it then
        // fails validation below.
        pObj = json_object_new_object();
        if (!pObj) {
            KLOG_ERR("Failed to create json object for service [%s]", szServ);
            return nullptr;
        }
    }
    JsonOwner obj(pObj);
    if (layer == KLIB_SERVICE_LAYER_BASE) {
        if (!json_object_is_type(pObj, json_type_object)) {
            KLOG_ERR("Incorrect object format on service [%s]", szServ);
            return nullptr;
        }
        if (KLIBCServiceCfgValidate(szPath) != 0) {
            KLOG_ERR("Failed to validate service file [%s]", szPath);
            return nullptr;
        }
    } else if (!json_object_is_type(pObj, json_type_object)) {
        // A non-object override or runtime file is removed, so later reads treat that layer as
        // empty.
        KLOG_ERR("Incorrect object format on service [%s] type [%d] config, remove file [%s]", szServ, layer, szPath);
        (void)unlink(szPath);
        return nullptr;
    }
    return obj.release();
}

json_object *KLIBCServiceCfgMergedObjectGet(const char *szServ) {
    if (!szServ) {
        (void)KLIBI_SERVICE_BAD_ARG("((void *)0) != szServ");
        return nullptr;
    }
    json_object *pMerged = KLIBCServiceCfgRootObjectGet(szServ, KLIB_SERVICE_LAYER_BASE);
    if (!pMerged) return nullptr;
    MergeLayer(pMerged, szServ, KLIB_SERVICE_LAYER_OVERRIDE);
    MergeLayer(pMerged, szServ, KLIB_SERVICE_LAYER_RUNTIME);
    return pMerged;
}
