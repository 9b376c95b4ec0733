// The page's files, compiled into the binary from tools/kel-web/assets.
#ifndef KEL_TOOLS_WEB_ASSETS_H
#define KEL_TOOLS_WEB_ASSETS_H

#include <cstddef>
#include <string_view>

namespace kel::web {

struct Asset {
    const char *name;  // file name, such as "app.js"
    const unsigned char *data;
    std::size_t size;
};

extern const Asset kAssets[];
extern const std::size_t kAssetCount;

// The asset called name, or nullptr.
inline const Asset *find_asset(std::string_view name) {
    for (std::size_t i = 0; i < kAssetCount; ++i)
        if (name == kAssets[i].name) return &kAssets[i];
    return nullptr;
}

}  // namespace kel::web

#endif
