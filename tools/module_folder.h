// Where the example translators are: lib/queue/ beside queuectl's bin/ when installed, lib/ in
// the build tree.
#ifndef TOOLS_MODULE_FOLDER_H
#define TOOLS_MODULE_FOLDER_H

#include <string>

namespace queuectl {

// The folder, absolute, without a trailing '/'.
std::string translatorFolder();

}  // namespace queuectl

#endif
