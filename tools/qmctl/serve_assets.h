// serve_assets.h -- the console's files, built into qmctl from
// tools/qmctl/serve_assets so that it works with no network and no
// install tree.
#ifndef QMCTL_SERVE_ASSETS_H
#define QMCTL_SERVE_ASSETS_H

#include <string_view>

namespace qmctl {

struct Asset {
  std::string_view path;          // "/console.js"
  std::string_view content_type;  // "text/javascript; charset=utf-8"
  std::string_view body;
};

// The asset served at `path`, or nullptr.
const Asset* FindAsset(std::string_view path);

}  // namespace qmctl

#endif  // QMCTL_SERVE_ASSETS_H
