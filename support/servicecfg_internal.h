// Shared tables and helpers of the service configuration store.
#pragma once

#include <json-c/json.h>

#include "klibc.h"
#include "owners.h"

// A list-valued configuration item.
struct ServiceItem {
    int typeBit;
    const char *key;
    const char *parent;  // null for the top level
    int layer;
};

// The item of a type bit, or null.
const ServiceItem *KLIBIServiceItemGet(int typeBit);

// The parent object of an item inside a service object: the object itself, or
// its member *parent* (null when absent; *pblNotObject set when it is no object).
json_object *KLIBIServiceItemParent(json_object *pObj, const ServiceItem &item, bool *pblNotObject);

// The argument-check line of the store's operations.
#define KLIBI_SERVICE_BAD_ARG(condition) \
    (KLOG_ERR("Invaild Argument (%s)=[%d]\n", condition, 0), KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1))
