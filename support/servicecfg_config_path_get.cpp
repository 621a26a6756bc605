/*
 * Builds a service's config file path for the base, override or runtime layer. The layer number
 * indexes kLayerFormats directly, so the layer constants must equal the table positions.
 */
#include <cstdio>

#include "servicecfg_internal.h"

namespace {

constexpr const char *kLayerFormats[] = {
    "/usr/kelo/etc/keloservice.d/%s.cfg",
    "/usr/kelo/etc/keloservice.override/%s.cfg",
    "/run/keloservice/service/%s.cfg",
};

}  // namespace

int KLIBCServiceCfgConfigPathGet(int layer, const char *szServ, char *szPath, int cbPath) {
    if (!szServ) return KLIBI_SERVICE_BAD_ARG("((void *)0) != szServ");
    if (!szPath) return KLIBI_SERVICE_BAD_ARG("((void *)0) != szPath");
    if (cbPath <= 0) return KLIBI_SERVICE_BAD_ARG("0 < cbPath");
    if (layer < KLIB_SERVICE_LAYER_BASE || layer > KLIB_SERVICE_LAYER_RUNTIME) {
        return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    }
    (void)snprintf(szPath, static_cast<size_t>(cbPath), kLayerFormats[layer], szServ);
    return 0;
}
