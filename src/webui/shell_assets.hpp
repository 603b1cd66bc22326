#pragma once

// The page files and command grants in the form the shell's context takes them.

#include <set>
#include <string>

#include "shell/context.hpp"

namespace taloma::webui {

// Answers the shell's scheme from the built page: fallbacks to index.html, decompression, and
// for HTML a fresh nonce and the Content-Security-Policy header. A file that cannot be served
// is logged and answered with nothing (a failed request).
shell::AssetProvider page_asset_provider();

}  // namespace taloma::webui
