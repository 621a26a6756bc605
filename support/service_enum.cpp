/*
 * Lists the names of valid services by taking the base config paths and keeping the file name
 * without its last four characters. Every path ends in ".cfg", because the config enumeration
 * keeps only those, so "/d/foo.cfg" becomes "foo".
 */
#include <cstring>
#include <string>

#include "owners.h"
#include "servicecfg_internal.h"

int KLIBCServiceEnum(SzList **ppList) {
    if (!ppList) return KLIB_FAIL(KLIB_ERR_BAD_PARAMETER, -1);
    SzListOwner paths(KLIBCSzListAlloc(512));
    if (!paths || KLIBCServiceCfgEnum(paths.addr()) != 0) return -1;
    for (int i = 0; i < paths.get()->nItem; ++i) {
        const char *szPath = KLIBCSzListGet(paths.get(), i);
        const char *szSlash = strrchr(szPath, '/');
        std::string name(szSlash ? szSlash + 1 : szPath);
        name.resize(name.size() >= 4 ? name.size() - 4 : 0);  // drop ".cfg"
        (void)KLIBCSzListPush(ppList, name.c_str());
    }
    return 0;
}
